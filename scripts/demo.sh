#!/usr/bin/env bash
# The main job: builds everything, serves a sample document over HTTP on
# loopback and shows it full page in the stand-in browser through the plug-in
# and the stand-in viewer, under a private X server. The viewer reads the
# document by byte ranges; the result lands in out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build-demo
out=$top/out/demo

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVOLIN_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

rm -rf "$out"
mkdir -p "$out/www" "$out/nginx/tmp"
# A sample document of a few megabytes; the stand-in viewer does not render it.
{ printf '%%PDF-1.4\n%% Tavolin sample document\n'; seq -f 'line %.0f of the sample' 1 120000; printf '%%%%EOF\n'; } \
    > "$out/www/sample.pdf"
size=$(stat -c %s "$out/www/sample.pdf")

nginx_pid=
cleanup() { [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true; }
trap cleanup EXIT
for port in $(seq 18080 18180); do
    cat > "$out/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $out/nginx/nginx.pid;
error_log $out/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log $out/nginx/access.log;
  client_body_temp_path $out/nginx/tmp/body;
  proxy_temp_path $out/nginx/tmp/proxy;
  fastcgi_temp_path $out/nginx/tmp/fastcgi;
  uwsgi_temp_path $out/nginx/tmp/uwsgi;
  scgi_temp_path $out/nginx/tmp/scgi;
  types { application/pdf pdf; }
  server { listen 127.0.0.1:$port; root $out/www; location / { } }
}
CONF
    /usr/sbin/nginx -p "$out/nginx/" -c "$out/nginx/nginx.conf" -e "$out/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
        [ -s "$out/nginx/nginx.pid" ] && break
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$out/nginx/nginx.pid" ] && break
    nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "demo: nginx did not start" >&2; exit 1; }
url=http://127.0.0.1:$port/sample.pdf

echo "Showing $url ($size bytes) full page; the viewer reads it by ranges."
TAVOSTANDIN_LOG=$out/viewer.log TAVOSTANDIN_READ_PAGES=65536 \
xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    "$build/host/tavohost" --plugin "$build/plugin/nptavolin.so" --full \
        --xrm "*tavoExecFileName: $build/viewer/tavoshow" \
        --url "$url" --size 800x600 \
        --screenshot "$out/screenshot.png" --screenshot-ms 4000 --run-ms 5000 \
    | tee "$out/host.txt"

# What the viewer was given ("push" lines), what nginx answered by range (206),
# and what the viewer holds at the end (its last "push" or "sclo" line).
pushes=$(grep -c '^push ' "$out/viewer.log" || true)
ranges=$(grep -c '"GET /sample.pdf[^"]*" 206 ' "$out/nginx/access.log" || true)
final=$(grep -E '^(push|sclo) ' "$out/viewer.log" | tail -n 1 || true)
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$final"; }
received=$(field received)
complete=$(field complete)
echo "Viewer data pushes: $pushes; HTTP 206 range answers served: $ranges"
echo "Viewer holds ${received:-0} of $size bytes; complete=${complete:-0}"
echo "Viewer log: $out/viewer.log; screenshot: $out/screenshot.png"
if [ "${complete:-0}" = 1 ] && [ "${received:-0}" = "$size" ] && [ "$ranges" -gt 0 ]; then
    echo "demo: the document was read by ranges and arrived whole in the viewer."
else
    echo "demo: the document did not arrive whole by ranges (see the logs above)." >&2
    exit 1
fi
