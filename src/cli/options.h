// The command-line options, in the single-dash style: each option takes one
// or two leading dashes, booleans are set by their name alone or with
// "=true"/"=false", strings take the next argument or the text after "=".
// The program takes no other arguments: a word that is not an option (also
// after "--") is an option error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::cli {

struct Options {
  bool verbose = false;
  bool fast = false;
  bool list = false;
  bool version = false;
  std::string module;
  std::string output;
  std::string serial;
  std::string connect;
  // Wireless debugging pairing (cli/pair.h): the pairing address, and the
  // code as given or the file that holds it; empty: asked on the terminal.
  // The code is never recorded or shown.
  std::string pair;
  std::string pair_code;
  std::string pair_code_file;
  // Minutes without data after which a device command is stopped; 0: never.
  double stall_limit = 10;
  // The public key file; empty: key.txt beside the executable.
  std::string key;
  // The examiner's OpenSSH private key for signing; empty: no signature.
  std::string sign;
  // Answers to the questions, as given on the command line (already
  // checked); empty: the question is asked.
  std::string backup;
  std::string download;
  std::string remove;
  std::string intrusion_logs;
  // Case details, recorded in run.json and case.jsonld; never asked.
  std::string case_id;
  std::string examiner;
  std::string evidence_id;
  std::string notes;
  std::string shared_storage;
};

// A question answered on the command line: the question's label, the item
// chosen, and the option as given ("-backup sms").
struct GivenAnswer {
  std::string question;
  std::string item;
  std::string origin;
};

// The options that `options` holds other than their defaults, by their long
// names in the help's order, with their values ("true" for a switch). A
// secret (the pairing code) is there with "withheld" for its value.
std::vector<std::pair<std::string, std::string>> GivenOptions(const Options& options);

// The questions that `options` answers, in the order they are asked.
std::vector<GivenAnswer> GivenAnswers(const Options& options);

struct ParseResult {
  Options options;
  // Set when the program must end now: 0 after a help request, 2 on an error.
  std::optional<int> exit_status;
  // What to print on standard output (the help after -h).
  std::string stdout_text;
  // What to print on standard error: the complaint, then where the help is
  // ("see kestrel -h").
  std::string stderr_text;
};

// Parses `args` (without the program name); `program` is the name shown in
// the usage listing.
ParseResult ParseOptions(std::string_view program, const std::vector<std::string>& args);

// The stall limit of the options as a duration: zero for none; a positive
// limit is at least one millisecond, a huge one is no limit.
std::chrono::milliseconds StallDuration(const Options& options);

// The help: each option once (long and short name together), the
// questions with the options that answer them, and the exit statuses.
std::string Usage(std::string_view program);

}  // namespace kestrel::cli
