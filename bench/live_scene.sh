# Sourced by the benchmark scripts: the scene of the session's own live
# perch. A stored context (memory format, front matter of the project's
# current stamp, a 200-line body) of agent bench-self in home HOME-DIR, for
# a clone in SCRATCH/project whose branch is its upstream's commit: no
# drift, nothing to pull.
#   live_scene SCRATCH BUILD HOME-DIR    # prints the project's path
live_scene() {
  local scratch="$1" build="$2" home="$3"
  # Chained: a command substitution does not stop at a failure by itself.
  git init -q -b main "$scratch/origin" &&
    git -C "$scratch/origin" -c user.name=b -c user.email=b@b.invalid commit -q --allow-empty \
      -m "bench: first" &&
    git clone -q "$scratch/origin" "$scratch/project" &&
    NUQ_HOME="$home" "$build/bench/psyche_download" setup "$scratch/project" bench-self >&2 &&
    echo "$scratch/project"
}
