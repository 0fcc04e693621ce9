#!/bin/bash
# The bash completions: kescfg_cli's commands and setting names, bootbank's
# commands and set numbers, vorn-shell's shell names. Each is loaded into
# this bash and called the way bash calls it; kescfg_cli is a small script
# on PATH that lists two settings as the real one prints them.
#   programs_completion_test.sh <source dir>
set -u
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kes-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# complete <words...>: the candidates for the last word, sorted, on one line.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local fn
    fn=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    "$fn"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() { # <expected> <words...>
    local want=$1
    shift
    local got
    got=$(complete_line "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$*': got '$got', expected '$want'" >&2
        status=1
    fi
}

mkdir -p "$work/bin" "$work/run"
cat >"$work/bin/kescfg_cli" <<'STUB'
#!/bin/sh
[ "$1 $2" = "show kescfg" ] || exit 2
echo 'Item "kescfg.net.mode"                  string: "on"'
echo 'Item "kescfg.net.port"                  int: 80'
STUB
chmod +x "$work/bin/kescfg_cli"
PATH="$work/bin:$PATH"

for c in kescfg_cli bootbank vorn-shell; do
    # shellcheck disable=SC1090
    . "$src/deploy/completion/$c" || { echo "FAIL: $c does not load" >&2; exit 1; }
done

expect "set setm show status sync" kescfg_cli s
expect "del delm dump" kescfg_cli d
expect "--help --json --version" kescfg_cli --
expect "kescfg.net.mode kescfg.net.port" kescfg_cli get kescfg.net
expect "kescfg.net.port" kescfg_cli --json val kescfg.net.p
expect "" kescfg_cli get kescfg.net.mode x
expect "factory" kescfg_cli reset f

expect "test" bootbank te
expect "bootloader" bootbank b
expect "1 2" bootbank t ""
expect "0 1" bootbank set ""
expect "" bootbank b ""

python3 -c 'import socket,sys; [socket.socket(socket.AF_UNIX).bind(sys.argv[1] + "/" + n + ".shell") for n in ("kescfg", "other")]' "$work/run"
touch "$work/run/plain.shell"
VORN_RUN_DIR="$work/run"
expect "kescfg" vorn-shell k
expect "--help --version kescfg other" vorn-shell ""

[ $status -eq 0 ] && echo ok
exit $status
