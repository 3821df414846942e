mute
sweep
unmute
sweep-report
