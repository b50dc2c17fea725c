"""Exceptions of vm3dkit (imported by the extension at start-up)."""


class Error(RuntimeError):
    """A failure reported by the kit.

    ``code`` is the kit's error code (negative), ``port_code`` the code of a
    port library when the failure came from one (else 0) and ``message`` the
    kit's message.
    """

    def __init__(self, code: int, message: str, port_code: int = 0) -> None:
        super().__init__(code, message, port_code)
        self.code = code
        self.message = message
        self.port_code = port_code

    def __str__(self) -> str:
        text = f"error {self.code}"
        if self.message:
            text += f": {self.message}"
        if self.port_code:
            text += f" (port code {self.port_code})"
        return text


class Timeout(Error, TimeoutError):
    """No frame arrived within the time-out (code -16)."""
