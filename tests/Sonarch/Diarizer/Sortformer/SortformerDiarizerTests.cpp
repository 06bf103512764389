// The diarizer end to end on generated bundles (see below); added with them.
