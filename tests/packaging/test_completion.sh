#!/usr/bin/env bash
# Sources the bash completion and checks what it offers for a few command
# lines, the way bash fills COMP_WORDS for them.
set -u
script=${1:?usage: test_completion.sh <completion file>}
source "$script"

fail=0
# complete_line EXPECTED WORDS...: the last word is the one being completed.
complete_line() {
    local expected=$1; shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _ferrowire ferrowire "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    local got=
    [[ ${#COMPREPLY[@]} -gt 0 ]] && got=$(printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " ")
    if [[ "$got" != "$expected" ]]; then
        echo "FAIL: ${COMP_WORDS[*]} -> '$got', expected '$expected'"
        fail=1
    fi
}

[[ $(complete -p ferrowire) == "complete -F _ferrowire ferrowire" ]] || { echo "FAIL: not registered"; fail=1; }

complete_line "--show-pid --showcfg " ferrowire --sh
complete_line "--foreground " ferrowire --f
complete_line "--passphrase " ferrowire --showcfg --pa
complete_line "--config " ferrowire --co
complete_line "" ferrowire --daemon
complete_line "--config --foreground --help --mono --passphrase --show-pid --showcfg --version " ferrowire ""

# --config completes file names, in all three spellings.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/site.json" "$dir/site.json.bak"
complete_line "$dir/site.json $dir/site.json.bak " ferrowire --config "$dir/si"
complete_line "$dir/site.json $dir/site.json.bak " ferrowire --config = "$dir/si"
complete_line "$dir/site.json $dir/site.json.bak " ferrowire "--config=$dir/si"

[[ $fail == 0 ]] && echo "completion: ok"
exit $fail
