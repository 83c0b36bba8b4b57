#!/usr/bin/env bash
# Installs every Debian package the project builds with or tests against.
# Safe to run again: apt skips what is already installed.
set -euo pipefail

PACKAGES=(
  # build
  build-essential g++ cmake ninja-build pkg-config git
  # libraries
  libssl-dev libc-ares-dev libidn2-dev libpcre2-dev libldap-dev
  libcpp-httplib-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  # test tools: a real directory, DNS responder, SMTP peer, DKIM verifier, a scanner
  openssl python3 procps tzdata iproute2
  slapd ldap-utils
  python3-dnslib python3-aiosmtpd python3-dkim
  clamav
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
