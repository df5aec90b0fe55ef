/* Included ahead of every source of the module on x86-64 glibc systems (see
   CMakeLists.txt).

   glibc 2.32 and 2.34 gave pthread_getattr_np and pthread_attr_getstack new
   symbol versions when the thread library moved into libc, so a module linked
   against a newer glibc would not load on an older one.  The old versions are
   still exported, as aliases of the same functions: the module's references
   are bound to them, the versions these functions have had since glibc 2.2.5. */
#if defined(__x86_64__)
__asm__(".symver pthread_getattr_np, pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@GLIBC_2.2.5");
#endif
