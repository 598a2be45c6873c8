# A Debian 12 machine with systemd, for booting in systemd-nspawn (tests/image/test_systemd.py):
# the runtime libraries of the image, its binary, and deploy/systemd/unicorn-service.service
# installed as the unit file's header says. Built by scripts/image.sh build, after the image.
ARG BASE
ARG IMAGE
FROM ${IMAGE} AS image

FROM ${BASE}
COPY debian-packages.txt /tmp/debian-packages.txt
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends systemd \
      $(awk -v section=runtime '/^# \[/ {on = ($2 == "[" section "]"); next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' /tmp/debian-packages.txt) \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /tmp/debian-packages.txt
COPY --from=image /usr/local/bin/unicorn-service /usr/local/bin/unicorn-service
COPY unicorn-service.service /etc/systemd/system/unicorn-service.service
RUN useradd --system --home-dir /var/lib/unicorn-service --shell /usr/sbin/nologin unicorn \
 && install -d -o unicorn -g unicorn -m 0750 /var/lib/unicorn-service \
 && install -d -m 0755 /etc/unicorn-service
