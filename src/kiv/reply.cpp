#include "kiv/reply.h"

#include "kiv/send.h"

namespace kiv::reply {

cli::Commands::Send as_send(const cli::Commands::Reply& args) {
  // `send --reply-to` answers REPLY_TO as FROM, or as TARGET when FROM is
  // left out; an empty TARGET makes the answer anonymous.
  cli::Commands::Send send;
  send.target = args.my_id.value_or("");
  send.reply_to = args.sender;
  return send;
}

int run_reply(const cli::Commands::Reply& args) { return send::run_send(as_send(args)); }

}  // namespace kiv::reply
