#!/usr/bin/env bash
# Installs every build and test dependency. Idempotent and quick when all is present.
#
# tclrun is a 32-bit (i386) program. Where the kernel cannot start i386
# programs itself, qemu-user runs them: a binfmt_misc handler named qel-i386
# hands every i386 executable to it. QEL_I386_EMULATION=force registers the
# handler even where the kernel runs i386 programs natively (to try the
# emulated path); `echo -1 > /proc/sys/fs/binfmt_misc/qel-i386` removes it.
set -euo pipefail

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

pkgs=(g++ cmake make googletest libgtest-dev libgmock-dev libbenchmark-dev
      gcc-multilib g++-multilib libsqlite3-dev nlohmann-json3-dev
      tar coreutils util-linux iproute2 libtcl8.6:i386 tcl8.6-dev tzdata
      clang libclang-rt-14-dev libboost-dev libfiu-dev)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ "$need_i386" = 1 ] || [ "${#missing[@]}" -gt 0 ]; then
  [ "$need_i386" = 1 ] && $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- i386 programs --------------------------------------------------------
# The i386 dynamic loader (installed with the i386 C library) is itself an
# i386 program: if it starts, so does tclrun.
i386_runs() { /lib/ld-linux.so.2 --version >/dev/null 2>&1; }

binfmt=/proc/sys/fs/binfmt_misc
handler=qel-i386
# The handler keeps argv[0] (flag P), since tclrun picks its script by its own
# name; qemu-user honours that for an interpreter whose name ends in
# "-binfmt-P". F opens the interpreter at registration, so the handler also
# works in other mount namespaces (the simulator's node views).
interp_dir=/usr/local/libexec/qel-binfmt
interp="$interp_dir/qemu-i386-binfmt-P"
# ELF, 32-bit, little-endian, executable or shared object (e_type 2 or 3), i386.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

if [ "${QEL_I386_EMULATION:-}" = force ] || ! i386_runs; then
  if [ ! -e "$binfmt/$handler" ]; then
    if ! installed qemu-user; then
      $SUDO apt-get update -qq
      $SUDO apt-get install -y -qq --no-install-recommends qemu-user >/dev/null
    fi
    $SUDO mkdir -p "$interp_dir"
    $SUDO ln -sfn "$(command -v qemu-i386)" "$interp"
    if [ ! -e "$binfmt/register" ]; then
      $SUDO mount -t binfmt_misc binfmt_misc "$binfmt" || {
        echo "setup.sh: cannot mount binfmt_misc on $binfmt; i386 programs (tclrun) cannot start" >&2
        exit 1
      }
    fi
    # A concurrent set-up may have registered it meanwhile; that one is kept.
    printf ':%s:M::%s:%s:%s:POCF' "$handler" "$magic" "$mask" "$interp" |
      $SUDO tee "$binfmt/register" >/dev/null 2>&1 || [ -e "$binfmt/$handler" ] || {
      echo "setup.sh: cannot register $interp for i386 programs with binfmt_misc" >&2
      exit 1
    }
  fi
  if ! i386_runs; then
    echo "setup.sh: i386 programs (tclrun) cannot start: /lib/ld-linux.so.2 --version fails" >&2
    exit 1
  fi
fi
