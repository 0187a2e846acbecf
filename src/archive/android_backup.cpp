#include "archive/android_backup.h"


#include "util/strings.h"

namespace kestrel::archive {
namespace {

constexpr std::string_view kMagic = "ANDROID BACKUP";
// Inflated bytes handed on per step: the output of one step is bounded
// whatever the compression ratio.
constexpr size_t kInflateChunk = 64 << 10;
// An encrypted backup's further header lines: user password salt, master
// key checksum salt, rounds, user key IV, the encrypted master key blob.
constexpr int kEncryptedHeaderLines = 5;

std::optional<int> SmallNumber(std::string_view s) {
  if (s.size() > 6) return std::nullopt;
  return ParseDecimal<int>(s);
}

}  // namespace

AndroidBackupReader::AndroidBackupReader(Writer* payload) : payload_(payload) {}

AndroidBackupReader::~AndroidBackupReader() {
  if (zinit_) inflateEnd(&z_);
}

Status AndroidBackupReader::Stop(Status s) {
  if (!s && error_) error_ = s;
  return error_;
}

Status AndroidBackupReader::ReadHeader(std::string_view& data) {
  while (!data.empty() && !body_) {
    size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl);
    if (line_.size() + piece.size() > kMaxBackupHeaderLine) {
      return Stop(Failf("backup: header line {} is longer than {} bytes", lines_.size() + 1,
                        kMaxBackupHeaderLine));
    }
    line_.append(piece);
    if (nl == std::string_view::npos) {
      data = {};
      return {};
    }
    data.remove_prefix(nl + 1);
    if (skip_lines_ > 0) {
      line_.clear();
      if (--skip_lines_ == 0) body_ = true;
      continue;
    }
    lines_.push_back(std::move(line_));
    line_.clear();
    if (lines_.size() == 1 && lines_[0] != kMagic) {
      return Stop(Failf("backup: not an Android backup (it begins with {})",
                        Quote(lines_[0].substr(0, 64))));
    }
    if (lines_.size() < 4) continue;
    BackupHeader h;
    auto version = SmallNumber(lines_[1]);
    auto flag = SmallNumber(lines_[2]);
    if (!version) return Stop(Failf("backup: invalid version {}", Quote(lines_[1])));
    if (!flag || *flag > 1) {
      return Stop(Failf("backup: invalid compression flag {}", Quote(lines_[2])));
    }
    h.version = *version;
    h.compressed = *flag == 1;
    h.encryption = lines_[3];
    header_ = h;
    if (h.encrypted()) {
      skip_lines_ = kEncryptedHeaderLines;
    } else {
      body_ = true;
    }
  }
  return {};
}

Status AndroidBackupReader::Inflate(std::string_view data) {
  if (!zinit_) {
    if (inflateInit(&z_) != Z_OK) return Stop(Fail("backup: zlib could not be set up"));
    zinit_ = true;
    out_.resize(kInflateChunk);
  }
  while (!data.empty() && !zend_) {
    const size_t offered = std::min<size_t>(data.size(), size_t{1} << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(offered);
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
        uint64_t at = received_ - data.size() + (offered - z_.avail_in);
        return Stop(Failf("backup: damaged zlib stream at byte {} of the file: {}", at,
                          z_.msg != nullptr ? std::string(z_.msg) : std::to_string(r)));
      }
      const size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) {
        payload_bytes_ += produced;
        if (auto s = payload_->Write(std::string_view(out_.data(), produced)); !s) return Stop(s);
      }
      if (r == Z_STREAM_END) {
        zend_ = true;
        break;
      }
      // All input taken and the output not full: zlib wants more input.
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
      if (r == Z_BUF_ERROR && produced == 0) break;
    }
    data.remove_prefix(offered - z_.avail_in);
  }
  if (zend_) trailing_ += data.size();
  return {};
}

Status AndroidBackupReader::Write(std::string_view data) {
  if (!error_) return error_;
  received_ += data.size();
  if (!body_) {
    if (auto s = ReadHeader(data); !s) return s;
    if (!body_) return {};
  }
  if (data.empty()) return {};
  if (header_->encrypted()) return {};
  if (!header_->compressed) {
    payload_bytes_ += data.size();
    if (auto s = payload_->Write(data); !s) return Stop(s);
    return {};
  }
  return Inflate(data);
}

Status AndroidBackupReader::Finish() {
  if (!error_) return error_;
  if (!header_) {
    if (received_ == 0) return Fail("backup: the file is empty");
    if (lines_.empty() && !kMagic.starts_with(line_)) {
      return Failf("backup: not an Android backup (it begins with {})", Quote(line_.substr(0, 64)));
    }
    return Failf("backup: the header ends after {} bytes", received_);
  }
  if (!body_) return Failf("backup: the encrypted backup's header ends after {} bytes", received_);
  if (header_->compressed && !header_->encrypted() && !zend_) {
    return Failf("backup: the zlib stream ends early, after {} bytes of the file", received_);
  }
  return {};
}

}  // namespace kestrel::archive
