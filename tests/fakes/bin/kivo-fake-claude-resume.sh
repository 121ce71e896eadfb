#!/bin/sh
# Stands in for Claude Code in the end-to-end revival test (installed as
# "claude"): says where it runs and with which words, and ends each turn by
# running the Stop hook of its settings with its conversation id, the way
# Claude Code reports it. Reads lines until "exit".
settings="${CLAUDE_CONFIG_DIR:-$HOME/.claude}/settings.json"
hook=$(sed -n 's/^ *"command": *"\(.*--claude-stop\)",\{0,1\} *$/\1/p' "$settings" | head -n 1)
conversation="5d1e7c3a-9b2f-4e6d-8a01-23456789abcd"
echo "fake-claude-resume pwd=$PWD argv=$*"
printf '> '
while IFS= read -r line; do
  if [ "$line" = "exit" ]; then echo "fake-agent-left"; exit 0; fi
  reply="claude reply to $line"
  echo "$reply"
  printf '{"hook_event_name":"Stop","session_id":"%s","transcript_path":"","last_assistant_message":"%s","stop_hook_active":false}' \
    "$conversation" "$reply" | eval "$hook"
  printf '> '
done
