#!/usr/bin/env bash
# Installs with apt-get whatever the machine lacks: with "run", only what building and running
# the server needs; otherwise also what the tests need. Neither ever stops, disables or removes
# a service the machine already has: the tests run their mail peers as private instances.
set -euo pipefail

packages=(cmake ninja-build g++)
# Packages of the test peers that also bring a system daemon (listed separately below).
daemon_packages=()
if [ "${1:-}" != run ]; then
  packages+=(
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3
    python3 curl swaks tmux procps nodejs strace
    # Python's own MIME test messages: a corpus for the archive's text and for mail round trips.
    libpython3.11-testsuite
    # The web pages in a real browser, and clients in a network namespace of their own.
    chromium chromium-driver python3-selenium iproute2
  )
  # End-to-end peers: Postfix's smtp-sink and smtp-source, a private Dovecot POP3 instance.
  # Wanted for their programs only, never as the machine's mail service.
  daemon_packages=(postfix dovecot-core dovecot-pop3d)
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
new_daemons=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
for p in "${daemon_packages[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
    new_daemons+=("$p")
  fi
done

[ ${#missing[@]} -gt 0 ] || exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Postfix is wanted only for its test tools: no system mail configuration.
echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
echo "postfix postfix/mailname string localhost" | debconf-set-selections
# Keep the daemons of the packages installed now from starting (only Postfix's and Dovecot's;
# any other package behaves as apt makes it). A policy the machine has already stays as it is;
# only one we put in place ourselves is removed again.
policy=/usr/sbin/policy-rc.d
own_policy=no
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\ncase "$1" in postfix*|dovecot*) exit 101 ;; esac\nexit 0\n' >"$policy"
  chmod 755 "$policy"
  own_policy=yes
fi
trap 'if [ "$own_policy" = yes ]; then rm -f "$policy"; fi' EXIT
apt-get update -qq
# Installing Postfix replaces any other mail server (they conflict): never let apt remove one.
removals=$(apt-get install -s --no-install-recommends "${missing[@]}" | awk '$1 == "Remv" {print $2}' | xargs)
if [ -n "$removals" ]; then
  echo "setup.sh: installing ${missing[*]} would remove ${removals} from this machine;" \
       "nothing was changed. Install the packages yourself, or run the tests on another machine." >&2
  exit 1
fi
apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}"

# The daemon packages installed just now: their services must not start at the next boot
# either (the package enabled them). Only their own units and init scripts are touched; a
# Postfix or Dovecot the machine had before this run is left exactly as it was.
systemd_running=no
[ -d /run/systemd/system ] && systemd_running=yes
for p in "${new_daemons[@]}"; do
  units=()
  scripts=()
  while IFS= read -r path; do
    case "$path" in
      */lib/systemd/system/*@*) ;;   # templates: their instances follow the main unit
      */lib/systemd/system/*.service|*/lib/systemd/system/*.socket|*/lib/systemd/system/*.path|*/lib/systemd/system/*.timer)
        units+=("$(basename "$path")") ;;
      /etc/init.d/*) scripts+=("$(basename "$path")") ;;
    esac
  done < <(dpkg -L "$p" 2>/dev/null)
  if [ ${#units[@]} -gt 0 ] && command -v systemctl >/dev/null 2>&1; then
    if [ "$systemd_running" = yes ]; then
      # Also stops them, should a policy of the machine have let them start: they are ours.
      systemctl disable --now "${units[@]}" >/dev/null 2>&1 || echo "setup.sh: could not disable ${units[*]}" >&2
    else
      systemctl --root=/ disable "${units[@]}" >/dev/null 2>&1 || echo "setup.sh: could not disable ${units[*]}" >&2
    fi
  fi
  for s in "${scripts[@]}"; do
    if [ "$systemd_running" = no ] && [ -x "/etc/init.d/$s" ]; then
      "/etc/init.d/$s" stop >/dev/null 2>&1 || true
    fi
    if command -v update-rc.d >/dev/null 2>&1; then
      update-rc.d "$s" disable >/dev/null 2>&1 || echo "setup.sh: could not disable /etc/init.d/$s" >&2
    fi
  done
done
