mute
guide-run
unmute
guide-check
