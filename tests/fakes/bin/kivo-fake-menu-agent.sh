#!/bin/sh
# Stands in for an agent in end-to-end tests (installed as "claude"): shows a
# composer and answers each typed line with an arrow-key menu, the way agents
# ask for a choice, then waits; it never ends a turn by itself.
echo "fake-menu-agent-ready"
printf '> '
while IFS= read -r line; do
  echo "Pick a colour for $line"
  echo "❯ Crimson"
  echo "  Teal"
  echo "  Amber"
  echo "Enter to confirm · Esc to cancel"
done
