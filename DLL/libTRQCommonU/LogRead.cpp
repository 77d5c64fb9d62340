// The log reader: a log's file set, the mapped file and its line index, and
// the cursor.
