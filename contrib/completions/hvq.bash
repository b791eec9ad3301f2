# bash completion for hvq: commands, their options, and identifiers from the store.
_hvq_ids() {
  # The identifiers of the store the command line names (--store DIR), if any.
  local store=() i
  for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
    [[ ${COMP_WORDS[i]} == --store ]] && store=(--store "${COMP_WORDS[i + 1]}")
  done
  hvq "${store[@]}" list 2>/dev/null | cut -c1-16
}

_hvq() {
  local cur prev cmd i
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="store list show restore export verify update delete prune count log push fleet"
  local global="--store --streams --limit --insecure-store --no-syslog --trace --help"
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --store | --streams | --limit | --trace) ((i++)) ;;
      -*) ;;
      *) cmd=${COMP_WORDS[i]}; break ;;
    esac
  done
  case $prev in
    --store | --to | -o | --output | --from-clamscan) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --streams) COMPREPLY=($(compgen -W "xattr depot" -- "$cur")); return ;;
  esac
  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "$commands $global" -- "$cur"))
    return
  fi
  local opts
  case $cmd in
    store) opts="--move --reason --jobs --from-clamscan --help" ;;
    list) opts="--json --long --help" ;;
    show) opts="--json --help" ;;
    restore) opts="--to --overwrite --help" ;;
    export) opts="--output --overwrite --stream --force-damaged --help" ;;
    verify) opts="--json --help" ;;
    update) opts="--reason --dry-run --ids-from --path --since --before --larger --smaller --all --help" ;;
    delete) opts="--help" ;;
    prune) opts="--older-than --max-total --dry-run --help" ;;
    count) opts="--refresh --help" ;;
    log) opts="--since --json --help" ;;
    push) opts="--retain --check --json --help" ;;
    fleet)
      # hvq fleet SUBCOMMAND: the word after fleet.
      local sub j
      for ((j = i + 1; j < COMP_CWORD; j++)); do
        [[ ${COMP_WORDS[j]} != -* ]] && { sub=${COMP_WORDS[j]}; break; }
      done
      case $sub in
        '') COMPREPLY=($(compgen -W "init list show export verify pull" -- "$cur")); return ;;
        list) opts="--host --deleted --json --long --sort --reverse --reason --path --since --before --larger --smaller --help" ;;
        show) opts="--json --force-damaged --help" ;;
        export) opts="--output --overwrite --stream --force-damaged --help" ;;
        verify) opts="--json --help" ;;
        pull) opts="--force-damaged --help" ;;
        *) opts="--help" ;;
      esac ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  elif [[ $cmd == store ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  elif [[ $cmd == @(show|restore|export|verify|update|delete) ]]; then
    COMPREPLY=($(compgen -W "$(_hvq_ids)" -- "$cur"))
  fi
}
complete -F _hvq hvq
