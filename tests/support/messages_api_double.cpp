/*
 * Plays the server side of the Messages API on a loopback port, with a test's script deciding each
 * answer. The acceptor thread hands every accepted connection to a thread of its own, which reads
 * one request, records it, asks the script for a turn and sends that turn as an event stream, a
 * plain JSON message or an error. The mutex guards the recorded requests and the release flag, and
 * one condition variable announces changes to both. Held turns wait for release() or the
 * destructor, which stops the acceptor before it joins the serving threads.
 */
#include "support/messages_api_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testing_support {

namespace {

using nlohmann::json;

// Serving threads of every double in the process draw from this counter, so it is atomic and no
// tool id repeats; the first is toolu_double_1.
std::atomic<int> tool_ids{0};

// A send may take only part of the data, so the rest is sent again. MSG_NOSIGNAL turns a vanished
// peer into an error return, which ends the write quietly instead of killing the test process with
// SIGPIPE.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The request's head and body; false when the peer closed or sent no
// complete request within the time limit.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head = data.substr(0, head_end);
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("\r\ncontent-length:");
        // The 17 skips the line break and the header name with its colon; stoul passes over the
        // space before the digits. Without this header the length stays 0 and the body is empty.
        if (at != std::string::npos) length = std::stoul(lower.substr(at + 17));
      }
    }
    // The 4 is the blank line that ends the head: with the head ending at 100 and a length of 20,
    // this waits for 124 bytes.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
      body = data.substr(head_end + 4, length);
      return true;
    }
    // The wait is worked out anew on each round, so a peer that trickles bytes cannot stretch the
    // 30 seconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

void respond(int fd, int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                    "\r\ncontent-type: " + std::string(type) +
                    "\r\ncontent-length: " + std::to_string(body.size()) +
                    "\r\nconnection: close\r\n\r\n";
  out += body;
  write_all(fd, out);
}

std::string event(const json& data) {
  return "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump() + "\n\n";
}

// The content blocks of a turn, as a complete message holds them.
json content_blocks(const ApiTurn& turn) {
  // The array is never empty, since a turn without a tool gets a text block even for empty text.
  // The tool block comes last, and uses_tool depends on both facts when it looks at the final
  // block.
  json blocks = json::array();
  if (turn.kind != ApiTurn::Kind::ToolUse || !turn.text.empty()) {
    blocks.push_back({{"type", "text"}, {"text", turn.text}});
  }
  if (turn.kind == ApiTurn::Kind::ToolUse) {
    blocks.push_back({{"type", "tool_use"},
                      {"id", "toolu_double_" + std::to_string(++tool_ids)},
                      {"name", turn.tool_name},
                      {"input", turn.tool_input}});
  }
  return blocks;
}

bool uses_tool(const json& blocks) { return blocks.back().at("type") == "tool_use"; }

json message_head(const json& request) {
  return {{"id", "msg_double"},       {"type", "message"},
          {"role", "assistant"},      {"model", request.value("model", "claude-double")},
          {"content", json::array()}, {"stop_reason", nullptr},
          {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
}

// Each block opens empty and then gets its whole content in a single delta. Tool input travels as
// JSON text inside a string: for {"a":1} the start event carries {} and the delta's partial_json
// holds the seven characters of that object.
std::string stream_of(const json& request, const json& blocks) {
  std::string out = event({{"type", "message_start"}, {"message", message_head(request)}});
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const json& block = blocks[i];
    const bool tool = block.at("type") == "tool_use";
    json start = block;
    if (tool) {
      start["input"] = json::object();
    } else {
      start["text"] = "";
    }
    out += event({{"type", "content_block_start"}, {"index", i}, {"content_block", start}});
    const json delta =
        tool ? json{{"type", "input_json_delta"}, {"partial_json", block.at("input").dump()}}
             : json{{"type", "text_delta"}, {"text", block.at("text")}};
    out += event({{"type", "content_block_delta"}, {"index", i}, {"delta", delta}});
    out += event({{"type", "content_block_stop"}, {"index", i}});
  }
  out += event(
      {{"type", "message_delta"},
       {"delta",
        {{"stop_reason", uses_tool(blocks) ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
       {"usage", {{"output_tokens", 5}}}});
  out += event({{"type", "message_stop"}});
  return out;
}

// The API's error body for an HTTP status; a 401 says what the API says of
// a bad key, which the client turns into its own line for it.
std::string error_body(int status) {
  const char* type = status == 401   ? "authentication_error"
                     : status == 529 ? "overloaded_error"
                                     : "api_error";
  const char* message = status == 401 ? "invalid x-api-key" : "scripted failure";
  return json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump();
}

// Object values are all gathered, not just the text fields: {"type":"text","text":"hi"} adds "hi"
// and "text", each on its own line. Numbers, booleans and nulls add nothing.
void collect_text(const json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get<std::string>();
    out += '\n';
  } else if (value.is_array() || value.is_object()) {
    for (const auto& item : value) collect_text(item, out);
  }
}

}  // namespace

ApiTurn ApiTurn::say(std::string text) {
  ApiTurn t;
  t.text = std::move(text);
  return t;
}

ApiTurn ApiTurn::use(std::string tool, nlohmann::json input) {
  ApiTurn t;
  t.kind = Kind::ToolUse;
  t.tool_name = std::move(tool);
  t.tool_input = std::move(input);
  return t;
}

// The kind stays ToolUse; the non-empty text alone makes content_blocks put a text block ahead of
// the tool.
ApiTurn ApiTurn::say_then_use(std::string text, std::string tool, nlohmann::json input) {
  ApiTurn t = use(std::move(tool), std::move(input));
  t.text = std::move(text);
  return t;
}

ApiTurn ApiTurn::hold(ApiTurn turn) {
  turn.held = true;
  return turn;
}

ApiTurn ApiTurn::error(int status) {
  ApiTurn t;
  t.kind = Kind::Error;
  t.status = status;
  return t;
}

MessagesApiDouble::MessagesApiDouble(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left 0, so the system picks a free one at bind, and getsockname writes it back
  // into addr.
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    // Saved before close, which may change errno. A throwing constructor runs no destructor, so
    // the socket is closed here.
    const std::string error = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("API double cannot listen: " + error);
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the socket and the stop pipe at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag frees held turns, the pipe byte wakes the acceptor's poll, and only
// after the acceptor is joined can no thread be added to servers_, which is then walked without
// the lock. The descriptors are closed once nobody uses them.
MessagesApiDouble::~MessagesApiDouble() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    released_ = true;
  }
  changed_.notify_all();
  (void)!::write(stop_pipe_[1], "x", 1);
  acceptor_.join();
  for (auto& t : servers_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string MessagesApiDouble::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<nlohmann::json> MessagesApiDouble::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Counts message requests only, not token counts or unknown paths. A request is recorded before
// its turn is held, so a test can wait for it here and then call release(). Gives false when the
// time runs out first.
bool MessagesApiDouble::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void MessagesApiDouble::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays set for good: turns held after the first release go out without waiting.
    released_ = true;
  }
  changed_.notify_all();
}

void MessagesApiDouble::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a stop wins over connections still in the queue.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    servers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void MessagesApiDouble::serve(int fd) {
  std::string head, body;
  if (!read_request(fd, head, body)) return;
  const std::string line = head.substr(0, head.find("\r\n"));
  if (line.rfind("POST ", 0) != 0 || line.find(" /v1/messages") == std::string::npos) {
    respond(fd, 404, "application/json",
            R"({"type":"error","error":{"type":"not_found_error","message":"not here"}})");
    return;
  }
  // This path also contains /v1/messages and so passes the check above; answering it here keeps it
  // out of the record and away from the script.
  if (line.find("/count_tokens") != std::string::npos) {
    respond(fd, 200, "application/json", R"({"input_tokens":10})");
    return;
  }
  // Parsing without exceptions yields a discarded value for malformed JSON, which is still
  // recorded and passed to the script.
  const json request = json::parse(body, nullptr, false);
  std::size_t index = 0;
  {
    // Index and entry are taken under one lock, so the script's index is the request's place in
    // requests() even with parallel connections. The script itself runs unlocked and may be called
    // from several threads at once.
    std::lock_guard<std::mutex> lock(mu_);
    index = requests_.size();
    requests_.push_back(request);
  }
  changed_.notify_all();
  const ApiTurn turn = script_(request, index);
  // Comes before the hold, so an error turn is sent at once even when marked held.
  if (turn.kind == ApiTurn::Kind::Error) {
    respond(fd, turn.status, "application/json", error_body(turn.status));
    return;
  }
  if (turn.held) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return released_; });
  }
  const json blocks = content_blocks(turn);
  if (request.is_object() && request.value("stream", false)) {
    respond(fd, 200, "text/event-stream", stream_of(request, blocks));
    return;
  }
  json message = message_head(request);
  message["content"] = blocks;
  message["stop_reason"] = uses_tool(blocks) ? "tool_use" : "end_turn";
  respond(fd, 200, "application/json", message.dump());
}

std::string request_text(const nlohmann::json& body) {
  std::string out;
  if (body.contains("system")) collect_text(body.at("system"), out);
  if (body.contains("messages")) collect_text(body.at("messages"), out);
  return out;
}

// Stops at the first user message, even when that one holds no text.
std::string first_user_text(const nlohmann::json& body) {
  std::string out;
  if (!body.contains("messages")) return out;
  for (const auto& m : body.at("messages")) {
    if (m.value("role", "") == "user") {
      collect_text(m.at("content"), out);
      return out;
    }
  }
  return out;
}

// True when any block of the last message is a tool result, wherever it stands in it; content
// given as a plain string has no blocks and gives false.
bool ends_with_tool_result(const nlohmann::json& body) {
  if (!body.contains("messages") || body.at("messages").empty()) return false;
  const auto& content = body.at("messages").back().at("content");
  if (!content.is_array()) return false;
  for (const auto& block : content) {
    if (block.value("type", "") == "tool_result") return true;
  }
  return false;
}

}  // namespace testing_support
