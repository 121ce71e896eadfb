#!/bin/sh
# Stands in for Claude Code in end-to-end tests (installed as "claude"): shows
# a composer, answers each typed line, and ends each turn the way Claude Code
# does, by running the Stop hook command found in its settings with the Stop
# event on standard input. A turn takes KIVO_FAKE_TURN_SECONDS (default 0)
# before its answer, so lines typed meanwhile wait, as they do for the agent;
# with KIVO_FAKE_TYPED_LOG set, each line read is appended to that file.
settings="${CLAUDE_CONFIG_DIR:-$HOME/.claude}/settings.json"
hook=$(sed -n 's/^ *"command": *"\(.*--claude-stop\)",\{0,1\} *$/\1/p' "$settings" | head -n 1)
conversation="7f0c2a1e-3b4d-4c5e-8f60-718293a4b5c6"
echo "fake-claude-turn-ready"
printf '> '
while IFS= read -r line; do
  if [ -n "$KIVO_FAKE_TYPED_LOG" ]; then echo "$line" >> "$KIVO_FAKE_TYPED_LOG"; fi
  sleep "${KIVO_FAKE_TURN_SECONDS:-0}"
  reply="claude reply to $line"
  echo "$reply"
  printf '{"hook_event_name":"Stop","session_id":"%s","transcript_path":"","last_assistant_message":"%s","stop_hook_active":false}' \
    "$conversation" "$reply" | eval "$hook"
  printf '> '
done
