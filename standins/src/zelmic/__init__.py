"""Stand-in for the top-level zelmic package: provides the package logger."""
import logging

log = logging.getLogger("zelmic")
