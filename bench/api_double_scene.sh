# Sourced by the benchmark scripts that run the real client: a temporary
# work folder, the Messages API double started in the background, and a
# trap that ends the double and removes the folder on every exit.
#   api_double_scene BUILD [DOUBLE-ARGS...]
# sets `work` (the folder) and `base_url` (the double's address).
api_double_scene() {
  local build="$1"
  shift
  work="$(mktemp -d)"
  api_pid=""
  trap api_double_cleanup EXIT
  "$build/bench/api_double" "$@" >"$work/api.url" &
  api_pid=$!
  for _ in $(seq 100); do [ -s "$work/api.url" ] && break; sleep 0.1; done
  read -r base_url <"$work/api.url"
}

api_double_cleanup() {
  if [ -n "$api_pid" ]; then kill "$api_pid" 2>/dev/null || true; wait "$api_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
