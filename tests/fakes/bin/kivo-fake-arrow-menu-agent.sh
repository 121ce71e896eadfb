#!/bin/bash
# Stands in for an agent in end-to-end tests (installed as "claude" or
# "codex"): notes each start and each choice in $KIVO_FAKE_AGENT_LOG, shows a
# composer and answers each typed line with an arrow-key menu whose cursor
# follows the arrow keys; Enter chooses the row under the cursor.
name=$(basename "$0")
# The service asks installed agents for their version (and runs them for
# other checks) without a terminal: none of that is a start.
if [ "$1" = "--version" ] || [ ! -t 0 ]; then
  echo "$name 0.0.0-fake"
  exit 0
fi
log=${KIVO_FAKE_AGENT_LOG:-/dev/null}
echo "started $name" >> "$log"
echo "fake-$name-ready"
options=(Crimson Teal Amber)
draw() {
  for i in 0 1 2; do
    if [ "$i" -eq "$cur" ]; then printf '\033[K❯ %s\n' "${options[$i]}"; else printf '\033[K  %s\n' "${options[$i]}"; fi
  done
  printf '\033[KEnter to confirm · Esc to cancel\n'
}
printf '> '
while IFS= read -r line; do
  echo "Pick a colour for $line"
  cur=0
  draw
  while IFS= read -rsn1 -d '' k; do
    if [ "$k" = $'\e' ]; then
      IFS= read -rsn2 -d '' rest
      case "$rest" in
        '[B') cur=$(( (cur + 1) % 3 )) ;;
        '[A') cur=$(( (cur + 2) % 3 )) ;;
      esac
      printf '\033[4A'
      draw
    elif [ "$k" = $'\r' ] || [ "$k" = $'\n' ]; then
      echo "chose ${options[$cur]}" >> "$log"
      echo "You chose ${options[$cur]}"
      break
    fi
  done
  printf '> '
done
