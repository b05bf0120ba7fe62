# Shared by the scripts and bench/run: install what is missing, configure and build, the test account.
set -euo pipefail

BURROW_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BURROW_BUILD=${BURROW_BUILD:-$BURROW_ROOT/build}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are not installed yet; quick when all are there.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  # Installing openssh-server must not start a system sshd: the tests start their own. The
  # stand-in policy goes again however the install ends, or services would stay disabled.
  local policy=/usr/sbin/policy-rc.d added_policy= saved_traps
  if [ ! -e "$policy" ]; then
    saved_traps=$(trap -p EXIT INT TERM)
    trap "as_root rm -f $policy" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    added_policy=1
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null
    as_root chmod +x "$policy"
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if [ -n "$added_policy" ]; then
    as_root rm -f "$policy"
    trap - EXIT INT TERM
    eval "$saved_traps"
  fi
  return 0
}

BUILD_PACKAGES=(g++ cmake ninja-build libasio-dev libconcurrentqueue-dev)
RUN_PACKAGES=(libssh-4 ca-certificates)

# configure_and_build BUILD_DIR [cmake options...]: configures BUILD_DIR with these options every
# time, so that what an earlier run of another script left in its cache never decides what this
# one builds, then builds it.
configure_and_build() {
  local dir=$1; shift
  cmake -S "$BURROW_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

# The account that the tests' sshd accepts by password (scripts/test, bench/run). Its generated
# password is kept in a root-only file, so that runs side by side agree on it. Needs root; sets
# and exports BURROW_TEST_USER and BURROW_TEST_PASSWD.
ensure_test_account() {
  export BURROW_TEST_USER=${BURROW_TEST_USER:-burrowtest}
  local secret_dir=/var/lib/burrow-tests
  local secret=$secret_dir/$BURROW_TEST_USER.password
  if ! id "$BURROW_TEST_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /bin/sh "$BURROW_TEST_USER"
    rm -f "$secret"
  fi
  if [ ! -s "$secret" ]; then
    install -d -m 700 "$secret_dir"
    (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$secret")
    echo "$BURROW_TEST_USER:$(cat "$secret")" | chpasswd
  fi
  BURROW_TEST_PASSWD=$(cat "$secret")
  export BURROW_TEST_PASSWD
}
