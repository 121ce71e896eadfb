#!/bin/sh
# Stands in for Codex in the end-to-end revival test (installed as "codex"):
# says where it runs and with which words, reads lines until "exit".
echo "fake-codex-resume pwd=$PWD argv=$*"
printf '> '
while IFS= read -r line; do
  if [ "$line" = "exit" ]; then echo "fake-agent-left"; exit 0; fi
  echo "codex reply to $line"
  printf '> '
done
