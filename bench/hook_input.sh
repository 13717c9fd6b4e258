# shellcheck shell=bash
# Sourced by the benchmark scripts: a hook input of about 2 KB, as Claude
# Code sends them, of event EVENT for session SESSION.
#   hook_input SESSION EVENT    # prints the input
hook_input() {
  local pad
  pad="$(head -c 1800 /dev/zero | tr '\0' 'x')"
  printf '{"session_id":"%s","transcript_path":"/home/u/.claude/projects/p/%s.jsonl",' "$1" "$1"
  printf '"cwd":"/home/u/p","permission_mode":"default","hook_event_name":"%s",' "$2"
  case "$2" in
    PreToolUse) printf '"tool_name":"Bash","tool_input":{"command":"echo %s","description":"Echo"}}' "$pad" ;;
    UserPromptSubmit) printf '"prompt":"%s"}' "$pad" ;;
    SessionStart) printf '"source":"startup"}' ;;
    *) printf '"message":"%s"}' "$pad" ;;
  esac
}
