# Sourced by the benchmark scripts: starts a private session bus in the folder "$1" and exports its
# address. Sets bus_pid; the caller's cleanup kills it.
start_private_bus() {
  local dir="$1"
  cat > "$dir/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$dir/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
  dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=1 > "$dir/address" 2>/dev/null &
  bus_pid=$!
  for _ in $(seq 200); do [ -s "$dir/address" ] && break; sleep 0.01; done
  DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/address")"
  export DBUS_SESSION_BUS_ADDRESS
}
