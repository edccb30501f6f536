# Sourced by setup-deps.sh and build-llama.sh: the dependency cache they
# fill, made and checked before anything in it is used.
#
# The program runs and loads what is unpacked here and refuses what another
# user could change, and the build compiles what is found here: an entry of
# another user's (planted while the folder was open to all) stops the run,
# named, before it is built from or taken as complete. chmod alone would not
# stop at it when the caller is root, who may change anyone's modes.
deps_dir="${VELMORA_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora-deps}"
mkdir -p "$deps_dir"
foreign="$(find "$deps_dir" ! -user "$(id -u)" -print -quit)"
if [[ -n "$foreign" ]]; then
  echo "$(basename "$0"): $foreign belongs to another user; remove it and run again" >&2
  exit 1
fi
# What an earlier run left open under a looser umask is closed again.
chmod -R go-w "$deps_dir"
