// Decoding of the collector's JSON records straight into their fields.
//
// The collector's output comes from the device and is not trusted, so it is
// read with an event parser (no document tree, no recursion) into the
// record's fields directly. A value must fit the field its key names: a
// string for a text, an integer in range for a number, a list of strings for
// a list; null leaves the field as it is (a list becomes absent). Keys the
// record does not know are skipped with their values, nested at most
// kMaxDepth levels. Anything else ends the decoding with an error.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/strings.h"

namespace kestrel::adb::records {

inline constexpr size_t kMaxDepth = 64;

// Where the value of one key goes.
struct Slot {
  enum class Kind { kUnknown, kString, kInt64, kUint32, kStringList };
  Kind kind = Kind::kUnknown;
  void* target = nullptr;

  static Slot Of(std::string& s) { return {Kind::kString, &s}; }
  static Slot Of(int64_t& v) { return {Kind::kInt64, &v}; }
  static Slot Of(uint32_t& v) { return {Kind::kUint32, &v}; }
  static Slot Of(std::optional<std::vector<std::string>>& l) { return {Kind::kStringList, &l}; }
};

// Decodes one record (an object), or with `Layout::kArray` a list of records
// (an array of objects, or null for none). `slot_of` maps a key of `Record`
// to its field.
enum class Layout { kObject, kArray };

template <class Record>
class Decoder {
 public:
  using SlotOf = Slot (*)(Record&, std::string_view key);

  Decoder(Layout layout, SlotOf slot_of) : layout_(layout), slot_of_(slot_of) {}

  // Decodes `text` whole (nothing may follow the value). The error names the
  // byte offset or the key whose value did not fit.
  Status Decode(std::string_view text) {
    Handler h{*this};
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &h,
                                        nlohmann::json::input_format_t::json, true);
    if (!ok || !error_.empty()) {
      return kestrel::Fail(error_.empty() ? std::string("invalid JSON") : error_);
    }
    if (layout_ == Layout::kObject && !have_record_) return kestrel::Fail("not a JSON object");
    return {};
  }

  Record& record() { return record_; }
  std::vector<Record>& records() { return records_; }
  // False when an array-layout text was the literal null.
  bool present() const { return present_; }
  // After a failed Decode: the last record was still open (it is not whole).
  bool insideRecord() const { return depth_ + skip_ >= recordDepth() && !records_.empty(); }

 private:
  using json = nlohmann::json;

  size_t recordDepth() const { return layout_ == Layout::kArray ? 2 : 1; }
  Record& current() { return layout_ == Layout::kArray ? records_.back() : record_; }

  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool Misfit() {
    return Fail("the value of " + Quote(std::string_view(key_).substr(0, 64)) +
                " does not fit its field");
  }

  // A value is about to be read; true when it belongs to a skipped key or to
  // nothing at all (the caller then ignores it).
  bool Skipping() const { return skip_ > 0 || (depth_ == recordDepth() && !in_list_ && unknown()); }
  bool unknown() const { return slot_.kind == Slot::Kind::kUnknown; }

  bool Scalar() {
    // Outside any record only the array layout's null is allowed.
    if (depth_ < recordDepth() && !(layout_ == Layout::kArray && depth_ == 0)) {
      return Fail("not a record");
    }
    return true;
  }

  bool OnString(std::string& s) {
    if (skip_ > 0) return true;
    if (in_list_) {
      static_cast<std::optional<std::vector<std::string>>*>(slot_.target)
          ->value()
          .push_back(std::move(s));
      return true;
    }
    if (depth_ != recordDepth()) return Fail("not a record");
    if (unknown()) return true;
    if (slot_.kind != Slot::Kind::kString) return Misfit();
    *static_cast<std::string*>(slot_.target) = std::move(s);
    return true;
  }

  bool OnInteger(bool negative, uint64_t magnitude) {
    if (skip_ > 0) return true;
    if (in_list_) return Misfit();
    if (depth_ != recordDepth()) return Fail("not a record");
    switch (slot_.kind) {
      case Slot::Kind::kUnknown:
        return true;
      case Slot::Kind::kInt64:
        if (!negative && magnitude > uint64_t(std::numeric_limits<int64_t>::max())) return Misfit();
        *static_cast<int64_t*>(slot_.target) =
            negative ? -int64_t(magnitude - 1) - 1 : int64_t(magnitude);
        return true;
      case Slot::Kind::kUint32:
        if (negative || magnitude > std::numeric_limits<uint32_t>::max()) return Misfit();
        *static_cast<uint32_t*>(slot_.target) = uint32_t(magnitude);
        return true;
      default:
        return Misfit();
    }
  }

  bool OnOther() {  // a boolean or a number with a fraction or exponent
    if (skip_ > 0) return true;
    if (in_list_) return Misfit();
    if (depth_ != recordDepth()) return Fail("not a record");
    return unknown() ? true : Misfit();
  }

  bool OnNull() {
    if (skip_ > 0) return true;
    if (in_list_) {
      static_cast<std::optional<std::vector<std::string>>*>(slot_.target)->value().emplace_back();
      return true;
    }
    if (layout_ == Layout::kArray && depth_ == 0) {
      present_ = false;
      return true;
    }
    if (depth_ != recordDepth()) return Fail("not a record");
    if (slot_.kind == Slot::Kind::kStringList) {
      static_cast<std::optional<std::vector<std::string>>*>(slot_.target)->reset();
    }
    return true;
  }

  bool OnStart(bool object) {
    if (depth_ + skip_ >= kMaxDepth) return Fail("nested too deeply");
    if (skip_ > 0 || Skipping()) {
      ++skip_;
      return true;
    }
    if (in_list_) return Misfit();
    if (depth_ == recordDepth()) {
      if (!object && slot_.kind == Slot::Kind::kStringList) {
        static_cast<std::optional<std::vector<std::string>>*>(slot_.target)->emplace();
        in_list_ = true;
        ++depth_;
        return true;
      }
      return Misfit();
    }
    if (layout_ == Layout::kArray && depth_ == 0) {
      if (object) return Fail("not a list of records");
      present_ = true;
      ++depth_;
      return true;
    }
    if (!object) return Fail("not a record");
    // A new record.
    if (layout_ == Layout::kArray) records_.emplace_back();
    have_record_ = true;
    slot_ = {};
    ++depth_;
    return true;
  }

  bool OnEnd() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (in_list_) in_list_ = false;
    --depth_;
    return true;
  }

  bool OnKey(std::string& key) {
    if (skip_ > 0) return true;
    key_ = std::move(key);
    slot_ = slot_of_(current(), key_);
    return true;
  }

  // The event interface the parser calls.
  struct Handler {
    Decoder& d;
    bool null() { return d.Scalar() && d.OnNull(); }
    bool boolean(bool) { return d.Scalar() && d.OnOther(); }
    bool number_integer(json::number_integer_t v) {
      return d.Scalar() && d.OnInteger(v < 0, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v));
    }
    bool number_unsigned(json::number_unsigned_t v) { return d.Scalar() && d.OnInteger(false, v); }
    bool number_float(json::number_float_t, const json::string_t&) {
      return d.Scalar() && d.OnOther();
    }
    bool string(json::string_t& s) { return d.Scalar() && d.OnString(s); }
    bool binary(json::binary_t&) { return d.Fail("binary value"); }
    bool start_object(std::size_t) { return d.OnStart(true); }
    bool key(json::string_t& k) { return d.OnKey(k); }
    bool end_object() { return d.OnEnd(); }
    bool start_array(std::size_t) { return d.OnStart(false); }
    bool end_array() { return d.OnEnd(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) {
      return d.Fail("invalid JSON at byte " + std::to_string(position));
    }
  };

  Layout layout_;
  SlotOf slot_of_;
  Record record_{};
  std::vector<Record> records_;
  bool have_record_ = false;
  bool present_ = true;
  size_t depth_ = 0;  // containers open, outside skipped values
  size_t skip_ = 0;   // containers open inside a skipped value
  bool in_list_ = false;
  Slot slot_;
  std::string key_;
  std::string error_;
};

}  // namespace kestrel::adb::records
