// What a hook runs, placed together in the executable.
//
// Claude Code starts kiv for every tool call, and a hook lives for about a
// millisecond, much of it the kernel mapping in the pages of code it
// touches. Each fault maps the pages around it too, so code that sits
// together costs one fault where code spread over the 5 MB image costs one
// per function. KIV_HOOK_ROAD marks a function the hooks' common roads run
// (hook-check, hook-prompt, hook-idle, the session start): GCC and clang
// both put a function marked hot in a section of the .text.hot prefix, and
// the linker's default layout places all of those together ahead of the
// rest of the code. The build links the files that carry a mark ahead of
// the library (CMakeLists.txt), so the template code they call (strings,
// paths, vectors) is kept from them, and at every link it works out from
// those files where that template code, the library functions they call by
// name and the C library's start-up selectors lie (cmake/road_layout.sh):
// the linker places all of it right after the marked code.
//
// A function a hook starts to run without the mark still works and costs a
// fault or two; HookCallsTest counts the hooks' faults against a budget.
#pragma once

#define KIV_HOOK_ROAD [[gnu::hot]]
