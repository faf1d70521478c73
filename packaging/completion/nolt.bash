# bash completion for nolt and veyla-access (installed under both names: bash-completion loads a
# command's file by the command's name)

# Application names, from the application folders in the order nolt searches them.
_nolt_app_names()
{
    local dir app
    for dir in "$HOME/Applications" /Applications; do
        for app in "$dir"/*.app; do
            [[ -d $app ]] || continue
            app=${app##*/}
            printf '%s\n' "${app%.app}"
        done
    done
}

# Bundle identifiers of the installed bundles (XML Info.plist files; others are skipped).
_nolt_bundle_ids()
{
    local plist
    for plist in "$HOME"/Applications/*.app/Contents/Info.plist /Applications/*.app/Contents/Info.plist; do
        [[ -f $plist && ! -L $plist ]] || continue
        sed -n '/<key>BundleIdentifier<\/key>/{n;s/.*<string>\([^<]*\)<\/string>.*/\1/p;}' "$plist" 2>/dev/null
    done
}

# Pids of the running applications: processes whose executable lies inside an application bundle.
_nolt_app_pids()
{
    local exe
    for exe in /proc/[0-9]*/exe; do
        [[ $(readlink "$exe" 2>/dev/null) == *.app/Contents/* ]] || continue
        exe=${exe#/proc/}
        printf '%s\n' "${exe%/exe}"
    done
}

# Sets COMPREPLY to the words of the list $1 (one a line) that begin with the current word, each
# quoted for the command line (printf %q): a name with a blank or a quote is inserted as one word.
# The current word is compared as typed, without its backslashes and opening quote.
_nolt_reply()
{
    local word typed=${cur//\\/}
    typed=${typed#[\"\']}
    COMPREPLY=()
    while IFS= read -r word; do
        [[ -n $word && $word == "$typed"* ]] || continue
        printf -v word '%q' "$word"
        COMPREPLY+=("$word")
    done <<<"$1"
}

# Completes the application specification that starts at word $1; returns 1 when the current word
# lies beyond it.
_nolt_app_spec()
{
    local start=$1 first=${words[$1]}
    if ((cword == start)); then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--file --bundle --pid --container-path' -- "$cur"))
        else
            _nolt_reply "$(_nolt_app_names)"
        fi
        return 0
    fi
    if ((cword == start + 1)); then
        case $first in
            -f | -file | --file) _filedir -d; return 0 ;;
            -b | -bundle | --bundle) _nolt_reply "$(_nolt_bundle_ids)"; return 0 ;;
            -p | -pid | --pid) COMPREPLY=($(compgen -W "$(_nolt_app_pids)" -- "$cur")); return 0 ;;
            --container-path) _filedir -d; return 0 ;;
        esac
    fi
    return 1
}

_nolt()
{
    local cur prev words cword
    _init_completion || return

    # The global options come first.
    local i=1
    while ((i < cword)) && [[ ${words[i]} == -p || ${words[i]} == -l ]]; do
        ((i++))
    done
    if ((cword == i)); then
        COMPREPLY=($(compgen -W 'container sandbox symlink entitlement diagnose help -p -l' -- "$cur"))
        return
    fi
    local command=${words[i]}
    local sub=${words[i + 1]}
    case $command in
        container)
            if ((cword == i + 1)); then
                COMPREPLY=($(compgen -W 'acl path create upgrade migrate repair' -- "$cur"))
                return
            fi
            if [[ $sub == acl ]]; then
                if ((cword == i + 2)); then
                    COMPREPLY=($(compgen -W 'add update list validate verify unrestrict' -- "$cur"))
                    return
                fi
                _nolt_app_spec $((i + 3))
                return
            fi
            if [[ $sub == repair ]] && ((cword == i + 2)) && [[ $cur != -* ]]; then
                _nolt_reply "all"$'\n'"$(_nolt_app_names)"
                return
            fi
            _nolt_app_spec $((i + 2))
            ;;
        sandbox)
            if ((cword == i + 1)); then
                COMPREPLY=($(compgen -W 'check' -- "$cur"))
                return
            fi
            _nolt_app_spec $((i + 2))
            ;;
        symlink)
            ((cword == i + 1)) && COMPREPLY=($(compgen -W 'list' -- "$cur"))
            ;;
        entitlement)
            if ((cword == i + 1)); then
                COMPREPLY=($(compgen -W 'check' -- "$cur"))
                return
            fi
            local start=$((i + 2))
            [[ ${words[start]} == --plist ]] && ((cword > start)) && ((start++))
            if ((cword == start + 1)) && [[ ${words[start]} == --plist-in ]]; then
                _filedir
                return
            fi
            _nolt_app_spec "$start" && {
                if ((cword == start)) && [[ $cur == -* ]]; then
                    local extra='--plist-in'
                    ((start == i + 2)) && extra+=' --plist'
                    COMPREPLY+=($(compgen -W "$extra" -- "$cur"))
                fi
            }
            ;;
        diagnose)
            local j=$((i + 1))
            while ((j < cword)) && [[ ${words[j]} == --no-* ]]; do
                ((j++))
            done
            if ((cword == j)); then
                COMPREPLY=($(compgen -W '--no-compress --no-disclaimer --no-reveal --no-verbose app' -- "$cur"))
                return
            fi
            [[ ${words[j]} == app ]] && _nolt_app_spec $((j + 1))
            ;;
    esac
} &&
    complete -F _nolt nolt

# veyla-access APP [PATH [--read|--write|--execute|--make|--remove|--connect]...]
# veyla-access --denials [APP] [--since TIME] [--log FILE] [--follow] [--enable-audit]
_veyla_access()
{
    local cur prev words cword
    _init_completion || return
    local access='--read --write --execute --make --remove --connect'
    if [[ ${words[1]} == --denials ]]; then
        case $prev in
            --since) return ;;
            --log) _filedir; return ;;
            -f | --file) _filedir -d; return ;;
            -b | --bundle)
                local IFS=$'\n'
                COMPREPLY=($(compgen -W "$(_nolt_bundle_ids)" -- "$cur"))
                return ;;
            -p | --pid) COMPREPLY=($(compgen -W "$(_nolt_app_pids)" -- "$cur")); return ;;
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--since --log --follow --enable-audit --file --bundle --pid' -- "$cur"))
        else
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_nolt_app_names)" -- "$cur"))
        fi
        return
    fi
    if ((cword == 1)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--denials --file --bundle --pid --help' -- "$cur"))
        return
    fi
    if ((cword == 1)) || { ((cword == 2)) && [[ ${words[1]} == -* ]]; }; then
        _nolt_app_spec 1
        return
    fi
    # After the application: a path, and what is asked of it.
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$access" -- "$cur"))
    else
        _filedir
    fi
} &&
    complete -F _veyla_access veyla-access

# ex: filetype=sh
