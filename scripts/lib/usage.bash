# Sourced by the scripts: --help prints the script's header comment (its usage) and exits 0;
# an option the script does not know, or an argument it takes none of, prints the usage on
# stderr and exits 2, before anything is installed or started.

# The comment block under the #! line of FILE, without its "# ".
print_usage() { awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"; }

usage_error() {
  printf '%s: %s\n' "$(basename "$1")" "$2" >&2
  print_usage "$1" >&2
  exit 2
}

# check_args FILE MAX_OPERANDS KNOWN_OPTION... -- ARG...: -h/--help anywhere before a "--"
# prints the usage; an option not in the known list, or more than MAX_OPERANDS other
# arguments, is a usage error. Arguments after a "--" of the script's own are not looked at.
check_args() {
  local file=$1 max=$2 known=() arg operands=0
  shift 2
  while (($#)) && [[ $1 != -- ]]; do known+=("$1"); shift; done
  shift
  while (($#)); do
    arg=$1
    shift
    case $arg in
      --) break ;;
      -h | --help) print_usage "$file"; exit 0 ;;
      -*)
        [[ " ${known[*]} " == *" $arg "* ]] || usage_error "$file" "unknown option '$arg'"
        ;;
      *)
        operands=$((operands + 1))
        ((operands <= max)) || usage_error "$file" "unexpected argument '$arg'"
        ;;
    esac
  done
}
