// The log writers: one line of a named log per call.
