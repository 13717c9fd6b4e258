// Test helper: a stand-in for the Anthropic Messages API on 127.0.0.1, so the
// real Claude Code (ANTHROPIC_BASE_URL pointed here) runs whole sessions
// without a network. It logs the JSON body of every request to
// /v1/messages and answers each with the turn the test's script gives for
// it: a text, one tool use (after a text when the turn has one), either of
// them held until the test releases it, or an error status. Answers are streamed as server-sent
// events when the request asks for a stream, as one JSON message otherwise.
//
// One thread accepts connections and one thread serves each; every
// connection carries one request and is closed after its answer. The
// destructor releases held answers, stops the threads and joins them, on
// every path of a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

/// What the double answers one request with.
struct ApiTurn {
  enum class Kind { Text, ToolUse, Error };
  Kind kind = Kind::Text;
  bool held = false;          ///< goes out only once release() was called
  std::string text;           ///< the assistant's text (ToolUse: before the call, when any)
  std::string tool_name;      ///< ToolUse: the tool, as "Bash" or "Agent"
  nlohmann::json tool_input;  ///< ToolUse: its input object
  int status = 500;           ///< Error: the HTTP status

  static ApiTurn say(std::string text);
  static ApiTurn use(std::string tool, nlohmann::json input);
  /// One answer of two blocks: `text`, then the use of `tool`.
  static ApiTurn say_then_use(std::string text, std::string tool, nlohmann::json input);
  /// `turn`, sent once release() is called.
  static ApiTurn hold(ApiTurn turn);
  /// The status with the API's error body for it (401: the authentication
  /// error of a bad key, 529: overloaded, any other: an API error).
  static ApiTurn error(int status);
};

class MessagesApiDouble {
 public:
  /// Chooses the answer to a request body; `index` counts the requests to
  /// /v1/messages from 0.
  using Script = std::function<ApiTurn(const nlohmann::json& body, std::size_t index)>;

  /// Listens on a free port of 127.0.0.1; throws std::runtime_error when it
  /// cannot.
  explicit MessagesApiDouble(Script script);
  ~MessagesApiDouble();
  MessagesApiDouble(const MessagesApiDouble&) = delete;
  MessagesApiDouble& operator=(const MessagesApiDouble&) = delete;

  /// "http://127.0.0.1:<port>"
  std::string base_url() const;

  /// The bodies of the requests to /v1/messages so far, in arrival order.
  std::vector<nlohmann::json> requests() const;

  /// Waits until at least `n` requests came; false when `timeout` passed.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout);

  /// Lets every held answer, and every later one, go out.
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> requests_;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

/// Every text a request carries (system prompt, messages, tool results and
/// injected context), joined: what reached the model.
std::string request_text(const nlohmann::json& body);

/// The text of the first user message: the prompt of a session or of a
/// subagent.
std::string first_user_text(const nlohmann::json& body);

/// True when the last message of the request holds a tool result.
bool ends_with_tool_result(const nlohmann::json& body);

}  // namespace testing_support
