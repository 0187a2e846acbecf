// Reading the answer of the phone's `content query --uri URI` (its standard
// error joined to its output).
//
// The tool prints one line per row, "Row: N name=value, name=value, ...",
// with the rows numbered from 0, "No result found." for no rows, and on a
// refusal "Error while accessing provider:NAME" followed by the exception
// (Permission Denial, Unknown URI, no such provider). It does not quote
// values: a value holding ", x=" or a line feed cannot be told from the
// separators. The rows are read only where every row splits into the same
// columns in the same order and the row numbers follow one another; anything
// else is ambiguous and gives no parse (the raw text stays the evidence). A
// value that holds a line feed continues on the next line, which does not
// begin with "Row: ". Values are kept as printed ("NULL" included: the tool
// prints a null value and the text NULL alike).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::modules {

struct ContentRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // values in the order of columns
};

// The rows of an answer, or nothing when the answer is not rows or is
// ambiguous.
std::optional<ContentRows> ParseContentRows(std::string_view text);

// The phone's refusal in an answer, in its own words (the exception's line,
// or the first line), or nothing when the phone answered with rows or with
// "No result found.".
std::optional<std::string> ContentRefusal(std::string_view text);

// One content provider the module queries: the URI and the file name (without
// extension) under providers/.
struct ProviderUri {
  const char* name;
  const char* uri;
};
const std::vector<ProviderUri>& ProviderUris();

}  // namespace kestrel::modules
