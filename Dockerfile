# unicorn-service on Debian 12.
#
#   podman build --format docker -t unicorn-service .    (or docker build -t unicorn-service .)
#   docker run --rm -p 8080:8080 --stop-timeout 60 --read-only --tmpfs /srv/unicorn:uid=10001,gid=10001,mode=0750 \
#     --cap-drop=ALL --security-opt no-new-privileges \
#     -v "$PWD/config.json:/srv/unicorn/config.json:ro" -e AWS_REGION=eu-west-1 unicorn-service
#
# Both stages take their Debian packages from scripts/debian-packages.txt, the list
# scripts/install-deps.sh installs from: section [build] here, section [runtime] in the image.
# deploy/README.md covers Kubernetes; tests/deploy/test_manifests.py checks this file, and
# scripts/image.sh builds and runs it (CI does).
#
# podman and buildah build OCI images unless told otherwise, and the OCI format has no
# HEALTHCHECK: build with --format docker to keep it.

# The last stage is the image, with the binary compiled in the stage "build". The stage
# "image-prebuilt" is the same image with prebuilt/unicorn-service from the build context
# instead: a Release binary built beforehand on Debian 12 from the same [build] list
# (`--target image-prebuilt`; scripts/image.sh build --prebuilt, which CI uses so as not to
# compile the tree twice). BuildKit, buildah and podman build only the stages the target needs.

# ---- build: Release binary from the sources in this tree
FROM debian:bookworm-slim AS build
ARG JOBS=4
COPY scripts/debian-packages.txt /tmp/debian-packages.txt
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      $(awk -v section=build '/^# \[/ {on = ($2 == "[" section "]"); next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' /tmp/debian-packages.txt) \
 && apt-get clean && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt ./
COPY src ./src
# The unit tests need the whole tree and loopback servers; the test command (scripts/test.sh)
# runs them, so the image build compiles the service only.
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNICORN_TESTS=OFF \
 && cmake --build /build -j"$JOBS" --target unicorn-service \
 && install -D -m 0755 -s /build/unicorn-service /out/unicorn-service

# ---- runtime: the image without its binary: runtime libraries, a non-root user
FROM debian:bookworm-slim AS runtime
COPY scripts/debian-packages.txt /tmp/debian-packages.txt
# Lean: no recommended packages, no documentation, manual pages or translations (as the slim
# base does; kept here too for a base without its dpkg settings), and the downloaded .deb files
# and package lists removed in the same step, so that no layer keeps them.
RUN printf '%s\n' 'path-exclude /usr/share/doc/*' 'path-include /usr/share/doc/*/copyright' \
      'path-exclude /usr/share/man/*' 'path-exclude /usr/share/info/*' 'path-exclude /usr/share/locale/*' \
      'path-exclude /usr/share/lintian/*' >/etc/dpkg/dpkg.cfg.d/unicorn-slim \
 && apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      $(awk -v section=runtime '/^# \[/ {on = ($2 == "[" section "]"); next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' /tmp/debian-packages.txt) \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/cache/debconf/*-old \
      /var/log/apt /var/log/dpkg.log /tmp/debian-packages.txt \
 && groupadd --system --gid 10001 unicorn \
 && useradd --system --uid 10001 --gid unicorn --home-dir /srv/unicorn --no-create-home \
      --shell /usr/sbin/nologin unicorn \
 && install -d -o unicorn -g unicorn -m 0750 /srv/unicorn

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
# (--stop-timeout 60); the default of 10 s SIGKILLs such a drain (exit 137, the client cut off).
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/unicorn-service"]

# ---- image-prebuilt: the image with a binary built outside (see the top)
FROM runtime AS image-prebuilt
COPY prebuilt/unicorn-service /usr/local/bin/unicorn-service

# ---- the image: the binary compiled above
FROM runtime
COPY --from=build /out/unicorn-service /usr/local/bin/unicorn-service
