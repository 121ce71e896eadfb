#!/bin/sh
# Stands in for Codex in end-to-end tests (installed as "codex"): shows a
# composer, and for each typed line writes a turn into its rollout file under
# the Codex home's sessions/ and reports the turn's end through its notify
# program, the "-c notify=[...]" override of its command line or else the
# top-level notify line of config.toml. A line "foreign <text>" reports a turn
# that the rollout does not hold.
thread="019b2c3d-4e5f-4a61-9b72-c8d9e0f1a2b3"
notify=""
while [ $# -gt 0 ]; do
  case "$1" in
    -c) shift; case "$1" in notify=*) notify=${1#notify=} ;; esac ;;
  esac
  shift
done
if [ -z "$notify" ] && [ -f "$HOME/.codex/config.toml" ]; then
  notify=$(sed -n 's/^notify = \(\[.*\]\)$/\1/p' "$HOME/.codex/config.toml" | head -n 1)
fi
home="$HOME/.codex"
dir="$home/sessions/2026/01/02"
mkdir -p "$dir"
rollout="$dir/rollout-2026-01-02T03-04-05-$thread.jsonl"
printf '{"timestamp":"%s","type":"session_meta","payload":{"id":"%s","source":"cli"}}\n' \
  "$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)" "$thread" > "$rollout"
echo "fake-codex-turn-ready"
printf '> '
turns=0
while IFS= read -r line; do
  turns=$((turns + 1))
  turn="turn-$turns"
  printf '{"timestamp":"%s","type":"event_msg","payload":{"type":"task_started","turn_id":"%s"}}\n' \
    "$(date -u +%Y-%m-%dT%H:%M:%S.%NZ)" "$turn" >> "$rollout"
  reported=$turn
  case "$line" in foreign*) reported="turn-elsewhere" ;; esac
  reply="codex reply to $line"
  echo "$reply"
  payload=$(printf '{"type":"agent-turn-complete","thread-id":"%s","turn-id":"%s","last-assistant-message":"%s"}' \
    "$thread" "$reported" "$reply")
  # The notify list is a JSON array of plain texts: ["a","b",...].
  words=$(printf '%s' "$notify" | sed 's/^\["//; s/"\]$//; s/","/\n/g')
  set -f
  old_ifs=$IFS
  IFS='
'
  # shellcheck disable=SC2086
  set -- $words
  IFS=$old_ifs
  set +f
  "$@" "$payload"
  printf '> '
done
