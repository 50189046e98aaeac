# bash completion for varq-cli                                 -*- shell-script -*-

_varq_cli()
{
    local cur prev words cword
    _init_completion || return

    local commands="keygen encrypt decrypt fingerprint passwd"
    local global_opts="-h --help -q --quiet --version"

    # The subcommand is the first word that is not an option.
    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            keygen | encrypt | decrypt | fingerprint | passwd)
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
            opts="-h --help -q --quiet --dir -f --force --protect --passphrase-file"
            ;;
        encrypt)
            opts="-h --help -q --quiet -k --key -o --output -f --force --skip-existing"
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

# ex: filetype=sh
