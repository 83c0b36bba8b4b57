#!/usr/bin/env bash
# Installs every Debian package the project builds with or tests against.
# Safe to run again, and quick then: apt runs only when a package is missing,
# npm only when the pinned npm packages changed.
set -euo pipefail

PACKAGES=(
  # build
  build-essential g++ cmake ninja-build pkg-config git
  # libraries
  libssl-dev libc-ares-dev libidn2-dev libpcre2-dev libldap-dev
  libboost-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  # test tools: a real directory, DNS responder, SMTP peer, DKIM verifier, a scanner
  openssl python3 procps tzdata iproute2
  slapd ldap-utils
  python3-dnslib python3-aiosmtpd python3-dkim
  clamav
  # a real SMTP peer for the outbound tests, run from its own folder (never as the system's mailer)
  postfix
  # console: the page libraries come from npm; the tests drive a headless browser;
  # a font with the letters of the About control's Chinese caption (without
  # one the browser shows empty boxes)
  chromium fonts-wqy-zenhei
)

# Node.js and npm: the distribution's packages unless a node with its npm is there.
if ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

# One query for the whole list; a package dpkg does not know is missing too.
installed=" $(dpkg-query -W -f='${Package}=${db:Status-Status} ' "${PACKAGES[@]}" 2>/dev/null || true) "
missing=()
for p in "${PACKAGES[@]}"; do
  [[ "$installed" == *" $p=installed "* ]] || missing+=("$p")
done

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
install_npm_packages() {
  # The console's page libraries and the tests' browser driver, pinned by
  # package-lock.json; the driver never downloads a browser of its own.
  # npm ci empties node_modules and installs it again, which makes the next
  # build embed the pages and link once more (and stalls without a network):
  # it runs only when package.json or package-lock.json changed since the
  # last install that succeeded, or node_modules is gone.
  local stamp="$ROOT/node_modules/.qor-npm-installed" want
  want="$(cat "$ROOT/package.json" "$ROOT/package-lock.json" | sha256sum | cut -d' ' -f1)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    echo "install-deps: npm packages up to date"
    return 0
  fi
  (cd "$ROOT" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" > "$stamp"
}
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  install_npm_packages
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# Postfix comes unconfigured: the tests start their own instances on loopback.
echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_npm_packages
