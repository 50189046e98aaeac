# bash completion for varq-cli                                 -*- shell-script -*-

# The names of the keys kept in varq-cli's key store, on the shelves given (identities, recipients).
_varq_cli_names()
{
    local store=${VARQ_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/varq} shelf file
    for shelf in "$@"; do
        for file in "$store/$shelf"/*.pem; do
            [[ -f $file ]] || continue
            file=${file##*/}
            printf '%s\n' "${file%.pem}"
        done
    done
}

_varq_cli()
{
    local cur prev words cword
    _init_completion || return

    local commands="keygen token-key encrypt decrypt fingerprint passwd identity recipient"
    local global_opts="-h --help -q --quiet --version"

    # The subcommand is the first word that is not an option.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            keygen | token-key | encrypt | decrypt | fingerprint | passwd | identity | recipient)
                command=${words[i]}
                break
                ;;
        esac
    done

    case $prev in
        -k | --key)
            # the recipient's public key (encrypt) or your private key (decrypt)
            _filedir pem
            return
            ;;
        --dir)
            _filedir -d
            return
            ;;
        -r | --recipient)
            COMPREPLY=($(compgen -W "$(_varq_cli_names recipients identities | sort -u)" -- "$cur"))
            return
            ;;
        --name | --fingerprint | --token)
            return
            ;;
        -o | --output | --passphrase-file | --new-passphrase-file)
            _filedir
            return
            ;;
        --version | -h | --help)
            return
            ;;
    esac

    local opts
    case $command in
        "")
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "$global_opts" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$commands" -- "$cur"))
            fi
            return
            ;;
        keygen)
            opts="-h --help -q --quiet --dir -f --force --protect --passphrase-file --name --token"
            ;;
        token-key)
            opts="-h --help -q --quiet --dir -f --force --passphrase-file --name"
            ;;
        encrypt)
            opts="-h --help -q --quiet -k --key -r --recipient -o --output -f --force --skip-existing"
            ;;
        decrypt)
            opts="-h --help -q --quiet -k --key -o --output -f --force --skip-existing --passphrase-file"
            ;;
        fingerprint)
            opts="-h --help -q --quiet --passphrase-file"
            ;;
        passwd)
            opts="-h --help -q --quiet --passphrase-file --new-passphrase-file --remove"
            ;;
        identity | recipient)
            _varq_cli_store "$command"
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi

    case $command in
        encrypt) _filedir ;;
        decrypt) _filedir varq ;;
        fingerprint | passwd) _filedir pem ;;
    esac
} &&
    complete -F _varq_cli varq-cli

# identity and recipient: their commands add, list, remove and show, and the names kept.
_varq_cli_store()
{
    local shelf=identities extra="--passphrase-file"
    [[ $1 == recipient ]] && shelf=recipients extra="--fingerprint"
    local i verb="" args=0
    for ((i = 1; i < cword; i++)); do
        if [[ -z $verb ]]; then
            case ${words[i]} in add | list | remove | show) verb=${words[i]} ;; esac
        elif [[ ${words[i]} != -* && ${words[i - 1]} != --passphrase-file && ${words[i - 1]} != --fingerprint ]]; then
            ((args++))
        fi
    done
    if [[ $cur == -* ]]; then
        local opts="-h --help -q --quiet"
        [[ $verb == add ]] && opts+=" -f --force $extra"
        [[ $verb == show && $shelf == identities ]] && opts+=" --passphrase-file"
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return
    fi
    case $verb in
        "") COMPREPLY=($(compgen -W "add list remove show" -- "$cur")) ;;
        remove | show) ((args == 0)) && COMPREPLY=($(compgen -W "$(_varq_cli_names $shelf)" -- "$cur")) ;;
        add) ((args == 1)) && _filedir pem ;;
    esac
}

# ex: filetype=sh
