# Bash completion for tarvo-cli. Works with or without the bash-completion package.
_tarvo_cli_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_tarvo_cli() {
    local cur prev words cword
    COMPREPLY=()
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
    fi

    local subcommands=" status stats logs monitor block-ip unblock-ip list-blocked block-pid unblock-pid block-exe unblock-exe block-hash unblock-hash list-processes reload rules fleet shutdown dashboard-token "
    local global="--socket --json --timeout --help"

    case $prev in
        --socket | --file)
            _tarvo_cli_files
            return
            ;;
        --timeout | --duration | --ttl | --reason)
            return
            ;;
    esac

    local sub="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --socket | --timeout) ((i++)) ;;
            -*) ;;
            *)
                if [[ $subcommands == *" ${words[i]} "* ]]; then
                    sub=${words[i]}
                    break
                fi
                ;;
        esac
    done

    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$global" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        fi
        return
    fi

    local opts="$global"
    case $sub in
        logs)
            opts+=" --follow -f"
            [[ $cur != -* ]] && opts+=" normal"
            ;;
        block-ip) opts+=" --duration --reason" ;;
        block-pid) opts+=" --ttl --reason" ;;
        block-exe) opts+=" --reason" ;;
        block-hash) opts+=" --reason" ;;
        dashboard-token) opts+=" --file" ;;
    esac
    case $sub in
        block-pid | unblock-pid)
            [[ $cur != -* ]] && COMPREPLY=($(compgen -W "$(command ls /proc 2>/dev/null | grep -E '^[0-9]+$')" -- "$cur"))
            ;;
        block-exe | unblock-exe)
            if [[ $cur != -* ]]; then
                _tarvo_cli_files
                return
            fi
            ;;
    esac
    COMPREPLY+=($(compgen -W "$opts" -- "$cur"))
} &&
    complete -F _tarvo_cli tarvo-cli
