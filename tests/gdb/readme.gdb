mute
readme-run
unmute
readme-check
