// Reading the reply out of what the `claude` program printed. In print mode
// it prints plain text by default, one JSON object with "--output-format
// json" and one JSON object per line with "stream-json":
//
//   plain:   The reply text.
//   json:    {"type":"result","is_error":false,"result":"The reply text",...}
//   stream:  {"type":"assistant","message":{"content":[{"type":"text","text":"..."}]}}
//            {"type":"result","result":"..."}
//
// Pure text work; nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace common::claude_output {

/// The reply in `stdout_text`: the string "result" of one whole JSON object;
/// else, over its JSON lines, the "text" items of "assistant" messages
/// joined by "\n", or failing those the last string "result"; else the
/// output trimmed of white space (also when it is no JSON at all).
std::string extract_result_text(std::string_view stdout_text);

/// True when the program reports a failed run: `stdout_text` is one JSON
/// object whose "is_error" is true, or holds a "result" line whose
/// "is_error" is true (the streamed form).
bool reports_error(std::string_view stdout_text);

}  // namespace common::claude_output
