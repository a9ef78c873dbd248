# Sourced by the scripts that encode test streams into a directory.
#   ff                 ffmpeg as every encode runs it
#   stream_dir_enter D checks for ffmpeg and ffprobe, enters D and drops the
#                      old manifest; the caller builds manifest.tmp and
#                      renames it to manifest once every stream is there
ff=(ffmpeg -hide_banner -nostdin -nostats -loglevel error -y)

stream_dir_enter() {
  command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }
  command -v ffprobe >/dev/null || { echo "ffprobe is missing" >&2; exit 1; }
  mkdir -p "$1"
  cd "$1"
  rm -f manifest manifest.tmp
}
