mute
damage
unmute
damage-report
