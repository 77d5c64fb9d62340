// The error dialog: a message with as much of the thread's last failure as
// the configured style asks for.
