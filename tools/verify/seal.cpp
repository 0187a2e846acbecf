/*
 * Reports whether the custody digest and the detached signature vouch for an acquisition. A
 * signature is first turned into a FoundSignature, from a file or from text already read, with
 * failures kept as text in problem; ReportSignature judges it later, once the caller has the
 * digest made with found.sig->hash.
 */
#include "seal.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/base64.h"
#include "hash_list.h"
#include "input.h"

namespace kestrel::verify {
namespace {

constexpr size_t kMaxSignature = 64 * 1024;
// A signature made for another namespace is refused, even one from the right key.
constexpr std::string_view kNamespace = "file";

// "SHA256:<base64>", as ssh-keygen -l shows a key.
std::string Fingerprint(const SshPublicKey& key) {
  Hash h(EVP_sha256());
  h.Update(key.blob);
  return "SHA256:" + crypto::Base64EncodeUnpadded(h.Raw());
}

}  // namespace

void ReportCustody(std::string_view what, const std::string& hex, const Options& options,
                   Report& report) {
  report.Say(fmt::format("Custody digest (SHA-256 of {}): {}", what, hex));
  if (options.expect.empty()) return;
  // Compared as plain text, so both sides must be lower-case hex.
  if (options.expect == hex) {
    report.Note("custody", fmt::format("the digest is the one expected"));
  } else {
    report.Problem("custody mismatch",
                   fmt::format("expected {}, the acquisition has {}", options.expect, hex));
  }
}

void ReportNoCustody(std::string_view why, const Options& options, Report& report) {
  if (options.expect.empty()) return;
  report.Problem("custody mismatch", fmt::format("no custody digest to compare: {}", why));
}

FoundSignature ReadSignatureFile(const std::string& path) {
  FoundSignature out;
  out.where = Shown(path);
  auto st = platform::Lstat(path);
  // Only a file known not to exist counts as absent; after another Lstat error the read is still
  // tried, and if it fails its error becomes the problem.
  if (!st && st.error().IsNotFound()) return out;
  out.present = true;
  auto text = ReadRegular(path, kMaxSignature, Links::kRefuse);
  if (!text) {
    out.problem = fmt::format("{}", text.error());
    return out;
  }
  return ParseSignatureText(out.where, *text);
}

FoundSignature ParseSignatureText(std::string where, std::string_view text) {
  FoundSignature out;
  out.where = std::move(where);
  out.present = true;
  auto sig = ParseSshSignature(text);
  if (!sig) {
    out.problem = sig.error().message();
  } else {
    out.sig = std::move(*sig);
  }
  return out;
}

void ReportSignature(const FoundSignature& found, std::string_view what, std::string_view digest,
                     const Options& options, Report& report) {
  if (!options.signer) {
    // Without a signer key this is a note and not a problem, so it does not fail the verification.
    if (found.present) {
      report.Note("signature",
                  fmt::format("{} is present, not checked (give -signer KEY.pub)", found.where));
    }
    return;
  }
  if (!found.present) {
    report.Problem("signature missing", fmt::format("{} does not exist", found.where));
    return;
  }
  // Present but without sig means it could not be read or parsed; the check below dereferences
  // sig, so this has to come first.
  if (!found.sig) {
    report.Problem("signature bad", fmt::format("{}: {}", found.where, found.problem));
    return;
  }
  if (auto s = CheckSshSignature(*found.sig, *options.signer, kNamespace, digest); !s) {
    report.Problem("signature bad",
                   fmt::format("{} does not hold for {}: {}", found.where, what, s.error()));
    return;
  }
  report.Note("signature", fmt::format("{} holds: {} is signed by {}", found.where, what,
                                       Fingerprint(*options.signer)));
}

}  // namespace kestrel::verify
