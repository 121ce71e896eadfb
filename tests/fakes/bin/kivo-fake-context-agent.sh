#!/bin/sh
# Stands in for an agent that reads its Feishu chat (installed as "claude"):
# for every typed line it runs the history request of the chat-context skill
# that the service installed, exactly as the skill writes it, and saves the
# answer to $HOME/context-answer-<line>.json.
skill=""
for root in "${CLAUDE_CONFIG_DIR:-$HOME/.claude}" "$HOME/.claude" "$HOME/.agents"; do
  if [ -f "$root/skills/kivo-feishu-context/SKILL.md" ]; then
    skill="$root/skills/kivo-feishu-context/SKILL.md"
    break
  fi
done
# The shell block under the skill's "## The latest messages" heading.
request=$(awk '/^## The latest messages/{s=1} s&&/^```sh/{b=1;next} b&&/^```/{exit} b{print}' "$skill")
echo "fake-context-agent-ready"
printf '> '
while IFS= read -r line; do
  out="$HOME/context-answer-$line.json"
  if [ -z "$request" ]; then
    echo "no context skill found" >"$out.tmp"
  else
    eval "$request" >"$out.tmp" 2>&1
  fi
  mv "$out.tmp" "$out"
  echo "context request done: $line"
  printf '> '
done
