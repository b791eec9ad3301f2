# fish completion for hvq: commands, their options, and identifiers from the store.
set -l commands store list show restore export verify update delete prune count log push fleet
complete -c hvq -f
complete -c hvq -n "not __fish_seen_subcommand_from $commands" -a "$commands"
complete -c hvq -l store -r -F -d 'store folder'
complete -c hvq -l streams -x -a 'xattr depot' -d 'where named streams are kept'
complete -c hvq -l limit -x -d 'largest file stored'
complete -c hvq -l no-syslog -d 'keep events in the store log only'
complete -c hvq -n '__fish_seen_subcommand_from store' -F
complete -c hvq -n '__fish_seen_subcommand_from store' -l move -d 'remove the original once stored'
complete -c hvq -n '__fish_seen_subcommand_from store update' -l reason -x
complete -c hvq -n '__fish_seen_subcommand_from store' -l from-clamscan -r -F
complete -c hvq -n '__fish_seen_subcommand_from restore' -l to -r -F
complete -c hvq -n '__fish_seen_subcommand_from restore export' -l overwrite
complete -c hvq -n '__fish_seen_subcommand_from prune' -l older-than -x
complete -c hvq -n '__fish_seen_subcommand_from prune' -l max-total -x
complete -c hvq -n '__fish_seen_subcommand_from prune update' -l dry-run
complete -c hvq -n '__fish_seen_subcommand_from list show verify log' -l json
complete -c hvq -n '__fish_seen_subcommand_from show restore export verify update delete' -x -a '(hvq list 2>/dev/null | string sub -l 16)'
complete -c hvq -n '__fish_seen_subcommand_from push' -l retain -x -d 'Object Lock retention (90d)'
complete -c hvq -n '__fish_seen_subcommand_from push' -l check -d 'send again what the central store lacks'
complete -c hvq -n '__fish_seen_subcommand_from push' -l json
complete -c hvq -n '__fish_seen_subcommand_from fleet; and not __fish_seen_subcommand_from init list show export verify pull' -a 'init list show export verify pull'
complete -c hvq -n '__fish_seen_subcommand_from fleet; and __fish_seen_subcommand_from list' -l host -x -d 'only the objects of HOST'
complete -c hvq -n '__fish_seen_subcommand_from fleet; and __fish_seen_subcommand_from list' -l deleted
complete -c hvq -n '__fish_seen_subcommand_from fleet; and __fish_seen_subcommand_from show export pull' -l force-damaged
