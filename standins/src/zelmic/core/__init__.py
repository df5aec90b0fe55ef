"""zelmic.core: the plugin manager extension and its error types."""
