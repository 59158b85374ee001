# Run by the demo launcher's /bin/sh; it sees the launcher's own arguments.
echo "hello.sh: started as '$0' with $# argument(s):"
for argument in "$@"; do echo "  [$argument]"; done
echo "hello.sh: PATH begins with ${PATH%%:*}"
echo "hello.sh: DEMO_GREETING is '${DEMO_GREETING-}'"
echo "hello.sh: exiting with 3"
exit 3
