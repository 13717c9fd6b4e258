// Test helpers for checks that something did NOT happen. Sleeping a while
// and then looking proves nothing on a loaded machine, where the process
// that would have done it may not have run at all in that while; these
// wait for a positive sign that it had its chance first.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

/// Brings up the psyche perch `<canary_self>-psyche`, which no wrapper
/// serves, and waits (up to WAIT_LIMIT) until the Touch whose log is
/// `touch_log` reports it dead. The Touch reports a psyche only at its
/// second check that finds no wrapper, and handles the psyches of one check
/// in the order of their ids; so once the report is in the log, the Touch
/// has made two whole checks since this call, and every psyche whose id
/// sorts before the canary's has been judged (and, if found dead, reported)
/// in them. The perch stays up; use a new canary id for each call, sorting
/// after the ids watched. False when no report came.
bool touch_checked_twice_since(const std::filesystem::path& touch_log,
                               const std::string& canary_self);

/// Whether the child `pid` (a child of this process, not yet reaped) was
/// sent no signal that ends it, up to now. It is stopped with SIGSTOP and
/// waited for: a signal sent before that whose action is to end the process
/// makes the kernel drop the stop, so the child ends instead, however
/// little CPU it has had. Either way the child is left running (or ended)
/// as it was, and still to be reaped by its owner.
bool was_sent_no_ending_signal(pid_t pid);

}  // namespace testing_support
