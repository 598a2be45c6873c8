# unicorn-service on Debian 12.
#
#   docker build -t unicorn-service .
#   docker run --rm -p 8080:8080 --stop-timeout 60 \
#     -v "$PWD/config.json:/srv/unicorn/config.json:ro" -e AWS_REGION=eu-west-1 unicorn-service
#
# Both stages take their Debian packages from scripts/debian-packages.txt, the list
# scripts/install-deps.sh installs from: section [build] here, section [runtime] in the image.
# deploy/README.md covers Kubernetes; tests/deploy/test_manifests.py checks this file.

# ---- build: Release binary from the sources in this tree
FROM debian:bookworm-slim AS build
ARG JOBS=4
COPY scripts/debian-packages.txt /tmp/debian-packages.txt
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      $(awk -v section=build '/^# \[/ {on = ($2 == "[" section "]"); next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' /tmp/debian-packages.txt) \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY src ./src
# The unit tests need the whole tree and loopback servers; the test command (scripts/test.sh)
# runs them, so the image build compiles the service only.
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNICORN_TESTS=OFF \
 && cmake --build /build -j"$JOBS" --target unicorn-service \
 && install -D -m 0755 -s /build/unicorn-service /out/unicorn-service

# ---- image: runtime libraries, the binary, a non-root user
FROM debian:bookworm-slim
COPY scripts/debian-packages.txt /tmp/debian-packages.txt
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      $(awk -v section=runtime '/^# \[/ {on = ($2 == "[" section "]"); next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' /tmp/debian-packages.txt) \
 && rm -rf /var/lib/apt/lists/* /tmp/debian-packages.txt \
 && groupadd --system --gid 10001 unicorn \
 && useradd --system --uid 10001 --gid unicorn --home-dir /srv/unicorn --no-create-home \
      --shell /usr/sbin/nologin unicorn \
 && install -d -o unicorn -g unicorn -m 0750 /srv/unicorn
COPY --from=build /out/unicorn-service /usr/local/bin/unicorn-service

# config.json is read from the working directory (mount it at /srv/unicorn/config.json); the
# S3 step writes its staging files NAME.txt here too, so the directory must stay writable.
# Numeric so that Kubernetes' runAsNonRoot can check it.
USER 10001:10001
WORKDIR /srv/unicorn
EXPOSE 8080

# The image has no HTTP client, and adding curl for this alone would put a general-purpose
# network tool in every container; bash (Essential in Debian, so always here) can send the GET
# itself through /dev/tcp. Healthy when the status line says 200; the read gives up after 2 s.
HEALTHCHECK --interval=15s --timeout=3s --start-period=15s --retries=3 \
  CMD ["/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8080 && printf 'GET /healthz HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' >&3 && IFS=' ' read -r -t 2 version status _ <&3 && [[ $status == 200 ]]"]

# SIGTERM drains: the listener closes, requests in progress are answered, then exit 0. A
# request whose MySQL call stalls takes up to 30 s, so give `docker stop` that long
# (--stop-timeout 60); Docker's default of 10 s would cut such a request off.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/unicorn-service"]
