# fish completion for varq-cli

set -l commands keygen token-key encrypt decrypt fingerprint passwd identity recipient
set -l verbs add list remove show

# The names of the keys kept in varq-cli's key store, on the shelves given (identities, recipients).
function __varq_cli_names
    set -l store $VARQ_HOME
    if test -z "$store"
        set -l data $HOME/.local/share
        string match -q '/*' -- "$XDG_DATA_HOME"; and set data $XDG_DATA_HOME
        set store $data/varq
    end
    for shelf in $argv
        for file in $store/$shelf/*.pem
            basename $file .pem
        end
    end
end

complete -c varq-cli -f

# Options before the command
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -s h -l help -d 'Show the options and examples, and exit'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -l version -d 'Print the version and exit'
complete -c varq-cli -s q -l quiet -d 'Print no results and no progress bar'

# Commands
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a keygen -d 'Make a key pair and print both paths'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a token-key -d 'Write the handle and public key of a key on a PKCS#11 token'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a encrypt -d 'Encrypt files for the holder of a key pair'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a decrypt -d 'Decrypt files with your private key'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a fingerprint -d 'Print the fingerprint of key files'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a passwd -d 'Add, change or remove a private key passphrase'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a identity -d 'Your private keys, kept by name in the key store'
complete -c varq-cli -n "not __fish_seen_subcommand_from $commands" -a recipient -d "Other people's public keys, kept by name in the key store"

complete -c varq-cli -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'Show the options and examples, and exit'

# keygen
complete -c varq-cli -n "__fish_seen_subcommand_from keygen" -l dir -x -a '(__fish_complete_directories)' -d 'Directory for the key files'
complete -c varq-cli -n "__fish_seen_subcommand_from keygen" -s f -l force -d "Replace key files of today's names"
complete -c varq-cli -n "__fish_seen_subcommand_from keygen" -l protect -d 'Protect the private key with a passphrase'
complete -c varq-cli -n "__fish_seen_subcommand_from keygen" -l passphrase-file -r -F -d 'Protect the private key with the first line of this file'
complete -c varq-cli -n "__fish_seen_subcommand_from keygen" -l name -x -d 'Keep the private key in the key store under this name'
complete -c varq-cli -n "__fish_seen_subcommand_from keygen" -l token -x -d 'Make the pair on the PKCS#11 token this pkcs11: URI names'

# token-key
complete -c varq-cli -n "__fish_seen_subcommand_from token-key" -l dir -x -a '(__fish_complete_directories)' -d 'Directory for the key files'
complete -c varq-cli -n "__fish_seen_subcommand_from token-key" -s f -l force -d 'Replace key files of the same names'
complete -c varq-cli -n "__fish_seen_subcommand_from token-key" -l passphrase-file -r -F -d "Read the token's PIN from the first line of this file"
complete -c varq-cli -n "__fish_seen_subcommand_from token-key" -l name -x -d 'Keep the handle in the key store under this name'

# encrypt and decrypt
complete -c varq-cli -n "__fish_seen_subcommand_from encrypt" -s k -l key -x -a '(__fish_complete_suffix .pem)' -d "The recipient's public key file"
complete -c varq-cli -n "__fish_seen_subcommand_from decrypt" -s k -l key -x -a '(__fish_complete_suffix .pem)' -d 'Your private key file'
complete -c varq-cli -n "__fish_seen_subcommand_from encrypt" -s r -l recipient -x -a '(__varq_cli_names recipients identities)' -d 'A recipient or identity kept in the key store'
complete -c varq-cli -n "__fish_seen_subcommand_from encrypt decrypt" -s o -l output -r -F -d 'Write the output here (- for standard output)'
complete -c varq-cli -n "__fish_seen_subcommand_from encrypt decrypt" -s f -l force -d 'Replace an existing output instead of refusing'
complete -c varq-cli -n "__fish_seen_subcommand_from encrypt decrypt" -l skip-existing -d 'Pass over a file whose output exists, as done'
complete -c varq-cli -n "__fish_seen_subcommand_from encrypt" -F -d 'File to encrypt'
complete -c varq-cli -n "__fish_seen_subcommand_from decrypt" -a '(__fish_complete_suffix .varq)' -d 'Encrypted file'
complete -c varq-cli -n "__fish_seen_subcommand_from decrypt fingerprint passwd" -l passphrase-file -r -F -d 'Read the passphrase from the first line of this file'

# fingerprint and passwd
complete -c varq-cli -n "__fish_seen_subcommand_from fingerprint passwd" -a '(__fish_complete_suffix .pem)' -d 'Key file'
complete -c varq-cli -n "__fish_seen_subcommand_from passwd" -l new-passphrase-file -r -F -d 'Read the new passphrase from the first line of this file'
complete -c varq-cli -n "__fish_seen_subcommand_from passwd" -l remove -d 'Remove the passphrase'

# identity and recipient
complete -c varq-cli -n "__fish_seen_subcommand_from identity recipient; and not __fish_seen_subcommand_from $verbs" -a add -d 'Keep a key file under a name'
complete -c varq-cli -n "__fish_seen_subcommand_from identity recipient; and not __fish_seen_subcommand_from $verbs" -a list -d 'List the names and fingerprints'
complete -c varq-cli -n "__fish_seen_subcommand_from identity recipient; and not __fish_seen_subcommand_from $verbs" -a remove -d 'Remove a key from the store'
complete -c varq-cli -n "__fish_seen_subcommand_from identity recipient; and not __fish_seen_subcommand_from $verbs" -a show -d 'Print the public key as PEM'
complete -c varq-cli -n "__fish_seen_subcommand_from identity; and __fish_seen_subcommand_from remove show" -a '(__varq_cli_names identities)' -d 'Identity'
complete -c varq-cli -n "__fish_seen_subcommand_from recipient; and __fish_seen_subcommand_from remove show" -a '(__varq_cli_names recipients)' -d 'Recipient'
complete -c varq-cli -n "__fish_seen_subcommand_from identity recipient; and __fish_seen_subcommand_from add" -a '(__fish_complete_suffix .pem)' -d 'Key file'
complete -c varq-cli -n "__fish_seen_subcommand_from identity recipient; and __fish_seen_subcommand_from add" -s f -l force -d 'Replace a key of that name'
complete -c varq-cli -n "__fish_seen_subcommand_from recipient; and __fish_seen_subcommand_from add" -l fingerprint -x -d 'Refuse a key whose fingerprint differs'
complete -c varq-cli -n "__fish_seen_subcommand_from identity; and __fish_seen_subcommand_from add show" -l passphrase-file -r -F -d "Read the private key's passphrase from this file"
