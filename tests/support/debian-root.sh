# shellcheck shell=bash
# Sourced by the tests that work in a minimal Debian root (tests/fresh/run,
# tests/systemd/box): the host's apt mirror and settings, and the root made
# once with debootstrap and cached.
#
# debian_mirror          the URI this machine's apt takes its own release's
#                        main suite from (KVR_TEST_MIRROR overrides it)
# debian_apt_settings    the host's apt settings that reaching it may need
# debian_root BASE RELEASE [PACKAGES [PREPARE]]
#                        makes BASE once (debootstrap --variant=minbase, with
#                        --include=PACKAGES, comma-separated, when given) and
#                        prints its path; PREPARE, a function name, is called
#                        with the new root before it counts as complete.
#                        Concurrent callers wait on a lock beside BASE.

debian_root_fail() { echo "debian-root: $*" >&2; exit 1; }

debian_mirror() {
  local override=${KVR_TEST_MIRROR:-${KVR_FRESH_MIRROR:-}}
  if [[ -n $override ]]; then echo "$override"; return; fi
  local codename uri
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  # shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
  uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
    awk -v suite="$codename" '$2 == suite && $3 == "main" { print $1; exit }')
  [[ -n $uri ]] || debian_root_fail "no Debian mirror in this machine's apt lists (apt-get update, or set KVR_TEST_MIRROR)"
  echo "$uri"
}

debian_apt_settings() {
  apt-config dump | grep -E '^Acquire::(https?::Proxy|Check-Valid-Until|Check-Date) ' || true
}

debian_root() {
  local base=$1 release=$2 packages=${3:-} prepare=${4:-}
  local dir lock tmp mirror proxy
  if [[ ! -f $base/.complete ]]; then
    dir=$(dirname "$base")
    mkdir -p "$dir"
    exec {lock}>"$base.lock"
    flock "$lock"
    if [[ ! -f $base/.complete ]]; then
      command -v debootstrap >/dev/null || debian_root_fail "debootstrap not found: apt-get install debootstrap"
      rm -rf --one-file-system "$base"
      tmp=$(mktemp -d "$base.XXXXXX")
      # It becomes "/": every user must traverse it (apt's _apt, www-data).
      chmod 0755 "$tmp"
      mirror=$(debian_mirror)
      echo "debian-root: debootstrap --variant=minbase${packages:+ --include=$packages} $release from $mirror" >&2
      proxy=$(apt-config shell p Acquire::http::Proxy | sed -n "s/^p='\(.*\)'$/\1/p")
      http_proxy=${proxy:-${http_proxy:-}} debootstrap --variant=minbase ${packages:+"--include=$packages"} \
        "$release" "$tmp" "$mirror" >"$tmp.log" 2>&1 ||
        { tail -n 30 "$tmp.log" >&2; rm -rf --one-file-system "$tmp"; debian_root_fail "debootstrap failed"; }
      rm -f "$tmp.log"
      [[ -z $prepare ]] || "$prepare" "$tmp"
      touch "$tmp/.complete"
      mv "$tmp" "$base"
    fi
    exec {lock}>&-
  fi
  echo "$base"
}
