/*
 * The early serial console: the first UART (I/O port 0x3f8) at 115200 baud, 8N1, polled.
 * It serves from the first line of start-up until the serial driver takes the port over.
 */
#include <norvu/kernel.h>
#include <norvu/console.h>
#include <norvu/init.h>
#include <arch/io.h>
#include <arch/processor.h>
#include <arch/setup.h>

#define EARLY_SERIAL_BASE	0x3f8
#define DEFAULT_BAUD		115200
#define UART_CLOCK		1843200

/* 16550 registers, as offsets from the base port. */
#define TXR	0	/* transmit register (write) */
#define IER	1	/* interrupt enable */
#define FCR	2	/* FIFO control (write) */
#define LCR	3	/* line control */
#define MCR	4	/* modem control */
#define LSR	5	/* line status */
#define DLL	0	/* divisor latch low (with DLAB) */
#define DLH	1	/* divisor latch high (with DLAB) */

#define LCR_DLAB	0x80
#define LCR_8N1		0x03
#define LSR_THRE	0x20	/* transmit holding register empty */
#define MCR_DTR_RTS	0x03

static void early_serial_putc(unsigned char ch)
{
	unsigned int timeout = 0xffff;

	while ((inb(EARLY_SERIAL_BASE + LSR) & LSR_THRE) == 0 && --timeout)
		cpu_relax();
	outb(ch, EARLY_SERIAL_BASE + TXR);
}

static void early_serial_write(struct console *con, const char *s, unsigned int n)
{
	while (n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc((unsigned char)*s++);
	}
}

static struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = -1,
	.next = nullptr,
};

void __init early_serial_console_init(void)
{
	unsigned int divisor = UART_CLOCK / 16 / DEFAULT_BAUD;

	outb(0x00, EARLY_SERIAL_BASE + IER);	/* no interrupts */
	outb(0x00, EARLY_SERIAL_BASE + FCR);	/* no FIFO */
	outb(LCR_DLAB | LCR_8N1, EARLY_SERIAL_BASE + LCR);
	outb(divisor & 0xff, EARLY_SERIAL_BASE + DLL);
	outb((divisor >> 8) & 0xff, EARLY_SERIAL_BASE + DLH);
	outb(LCR_8N1, EARLY_SERIAL_BASE + LCR);
	outb(MCR_DTR_RTS, EARLY_SERIAL_BASE + MCR);

	register_console(&early_serial_console);
}
