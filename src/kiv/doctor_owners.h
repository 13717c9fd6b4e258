// Ownership: whether everything under the home is the user's alone. A home
// that was once open to others (mode 777, a shared parent) may hold entries
// another user made, which kiv never reads, or entries of the user's that
// others can still change. The doctor names each one on a line of its own;
// with --fix, another user's entries are moved into <home>/planted-aside/
// and the user's are closed to others.
//
// Files of the user's, outside the tracked store (which is git's):
//   - one that others could write is moved aside like theirs, since kiv's
//     readers refuse it (what they wrote may be in it); the spools and the
//     registry excepted, which are renewed and closed;
//   - one that others could open is renewed (doctor_renew.h): a new file
//     with its content, so a descriptor opened while it was open reaches
//     nothing written after. Each is named, renewed or not and why;
//   - a spool or the registry that kiv closed as it opened it carries a
//     mark (sqlite_files.h) that --fix renews and removes; one --fix could
//     not renew (a process of the user's holds it) keeps or gets the mark.
//
// The aside folder is looked at first, itself: one that another user made
// (or a link, or a file, in its place) would hide itself and refuse every
// move, so --fix moves it out of the way and into a fresh folder of ours.
// Its contents are not looked at; they were moved there. --fix never
// follows a link and never changes a file that has other names (hard
// links), which may lie outside the home: such a file is named and left
// as it is.
#pragma once

#include <vector>

#include "kiv/doctor.h"

namespace kiv::doctor {

/// The folder under the home where --fix puts what another user made.
inline constexpr const char* PLANTED_ASIDE_DIR = "planted-aside";

/// One Fail row per entry under the home (the home included) that another
/// user owns or that others can write, with its path; with `fix`, a Pass row
/// per entry moved aside or closed, and a Fail row where that failed. One
/// row for the folders of the user's that others can only read or enter
/// (a Warn, or with `fix` a Pass once they are closed). When the home was
/// open to others, a last Warn row says what kiv cannot vouch for. A single
/// Pass row when nothing is found.
std::vector<DiagRow> check_owners(bool fix);

}  // namespace kiv::doctor
